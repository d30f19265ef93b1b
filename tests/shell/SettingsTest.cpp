/*
 * Checks that settings of each supported type are kept in the registry as text, and that reading
 * converts this text back to the type of the caller's default. Writes go through WriteSetting and
 * are compared either with the raw registry text, fetched by Stored, or with what ReadSetting
 * returns. The default locale takes part in the conversion of fractions, so the fixture pins it
 * before each test and resets it afterwards. The later tests cover missing, empty, malformed and
 * wrongly typed values.
 */
#include "shell/Settings.h"

#include "platform/Registry.h"

#include "TestEnv.h"

#include <climits>

#include <QLocale>
#include <gtest/gtest.h>

namespace vq {
namespace {

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    void TearDown() override { QLocale::setDefault(QLocale::c()); }

    // The raw text stored under the settings root.
    static std::string Stored(const std::string& key, const std::string& name) {
        Registry reg;
        EXPECT_TRUE(reg.OpenKey(key, false)) << key;
        // The type is checked as well as the content, because numbers and booleans must also end
        // up as text.
        EXPECT_EQ(reg.GetDataType(name), RegType::Text) << name;
        return reg.ReadString(name);
    }

    // The test framework builds a new fixture for each test, so no test sees settings written by
    // another and their order does not matter.
    test::TempEnv env;
};

TEST_F(SettingsTest, ValuesAreStoredAsText) {
    struct Case {
        const char* name;
        // A callable for each row lets one table reach different overloads of WriteSetting.
        std::function<void()> write;
        const char* stored;
    };
    // Fractions keep up to 15 significant digits: a third ends after fifteen 3s, while 46005.0
    // loses its decimal part. Exponents carry no plus sign, as in 1E20. The last row passes a bare
    // literal, which C++ converts to bool more readily than to std::string, so without a fitting
    // overload it would be stored as True.
    const Case cases[] = {
        {"true", [] { WriteSetting("t", "true", true); }, "True"},
        {"false", [] { WriteSetting("t", "false", false); }, "False"},
        {"zero", [] { WriteSetting("t", "zero", 0); }, "0"},
        {"negative", [] { WriteSetting("t", "negative", -42); }, "-42"},
        {"int max", [] { WriteSetting("t", "int max", INT_MAX); }, "2147483647"},
        {"int min", [] { WriteSetting("t", "int min", INT_MIN); }, "-2147483648"},
        {"half", [] { WriteSetting("t", "half", 1.5); }, "1.5"},
        {"tenth", [] { WriteSetting("t", "tenth", 0.1); }, "0.1"},
        {"third", [] { WriteSetting("t", "third", 1.0 / 3); }, "0.333333333333333"},
        {"date", [] { WriteSetting("t", "date", 46005.123456789); }, "46005.123456789"},
        {"whole", [] { WriteSetting("t", "whole", 46005.0); }, "46005"},
        {"big", [] { WriteSetting("t", "big", 1e20); }, "1E20"},
        {"small", [] { WriteSetting("t", "small", -2.5e-5); }, "-2.5E-5"},
        {"text", [] { WriteSetting("t", "text", std::string("a\\b %s 'q' \"q\"")); },
         "a\\b %s 'q' \"q\""},
        {"chars", [] { WriteSetting("t", "chars", "default"); }, "default"},
    };
    for (const auto& c : cases) {
        c.write();
        EXPECT_EQ(Stored("\\SOFTWARE\\Vaquor\\t", c.name), c.stored) << c.name;
    }
    // With a comma as the user's decimal separator.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // The text follows the locale in force at the time of writing, so one key can hold both 1,5
    // and 1.5. Reading has to accept both, or changing the locale would make earlier settings
    // unreadable.
    WriteSetting("t", "comma", 1.5);
    EXPECT_EQ(Stored("\\SOFTWARE\\Vaquor\\t", "comma"), "1,5");
    EXPECT_EQ(ReadSetting("t", "comma", 0.0), 1.5);
    EXPECT_EQ(ReadSetting("t", "half", 0.0), 1.5); // written with a point: still readable
}

TEST_F(SettingsTest, TextConversions) {
    const struct {
        const char* text;
        bool value;
    } bools[] = {{"True", true}, {"true", true}, {"TRUE", true}, {"False", false}, {"fAlSe", false},
                 {"0", false},   {"1", true},    {"-1", true},   {"2.5", true},    {"0.0", false}};
    // Numeric text counts too: 0 and 0.0 are false, while -1 and 2.5 are true. The two words match
    // in any letter case, but a leading blank is refused.
    for (const auto& c : bools)
        EXPECT_EQ(TextToBool(c.text), c.value) << c.text;
    for (const char* bad : {"", "yes", "on", "1x", " true"})
        EXPECT_THROW(TextToBool(bad), ConversionError) << bad;

    const struct {
        const char* text;
        int value;
    } ints[] = {{"0", 0}, {"12", 12}, {"-7", -7}, {"+3", 3}, {"2147483647", INT_MAX}};
    for (const auto& c : ints)
        EXPECT_EQ(TextToInt(c.text), c.value) << c.text;
    // 2147483648 is one above INT_MAX and must raise instead of wrapping to a negative number. One
    // leading sign is fine, as in +3, but not a sign alone or two of them.
    for (const char* bad : {"", "1.5", "abc", "12abc", "2147483648", "+", "+-1", "0x10"})
        EXPECT_THROW(TextToInt(bad), ConversionError) << bad;

    EXPECT_EQ(TextToFloat("-0.25"), -0.25);
    EXPECT_EQ(TextToFloat("1E3"), 1000.0);
    // This value has 14 significant digits, within the 15 that the text keeps, so it returns
    // unchanged.
    EXPECT_EQ(TextToFloat(FloatToText(46005.987654321)), 46005.987654321);
    // The comma in 1,5 is refused because the English locale is active here; under the German one
    // it is the decimal separator.
    for (const char* bad : {"", "x", "1.5.5", "1,5"})
        EXPECT_THROW(TextToFloat(bad), ConversionError) << bad;
    EXPECT_EQ(BoolToText(true), "True");
    EXPECT_EQ(BoolToText(false), "False");
}

TEST_F(SettingsTest, ReadsGiveTheDefaultForMissingAndEmptyValues) {
    // The type of the default selects the conversion, and the default itself comes back when the
    // key does not exist.
    EXPECT_EQ(ReadSetting("general", "no-splash", false), false);
    EXPECT_EQ(ReadSetting("general", "auto_update", true), true);
    EXPECT_EQ(ReadSetting("Security", "Defact", 0), 0);
    EXPECT_EQ(ReadSetting("appearance", "mg_scheme", "default"), "default");
    EXPECT_EQ(ReadSetting("general", "uncheck", 2.5), 2.5);
    Registry reg;
    EXPECT_FALSE(reg.KeyExists("\\SOFTWARE")); // reading created nothing

    WriteSetting("general", "path", std::string());
    EXPECT_EQ(ReadSetting("general", "path", "fallback"), "fallback");
    // An empty text would raise in TextToInt, so emptiness has to be tested before any conversion.
    EXPECT_EQ(ReadSetting("general", "path", 7), 7);
    EXPECT_EQ(ReadSetting("general", "path", true), true);
}

TEST_F(SettingsTest, SectionsAddressKeysBelowTheRoot) {
    // An empty section means the root key itself, and each backslash inside a section goes one key
    // deeper.
    WriteSetting("", "version", "1.0.0.1");
    WriteSetting("general\\warnings", "3", false);
    WriteSetting("forms\\TfrmMain", "Left", 120);
    EXPECT_EQ(Stored("\\SOFTWARE\\Vaquor", "version"), "1.0.0.1");
    EXPECT_EQ(Stored("\\SOFTWARE\\Vaquor\\general\\warnings", "3"), "False");
    EXPECT_EQ(ReadSetting("", "version", ""), "1.0.0.1");
    EXPECT_EQ(ReadSetting("general\\warnings", "3", true), false);
    EXPECT_EQ(ReadSetting("forms\\TfrmMain", "Left", 0), 120);
    // The stored value has no memory of its original type: written as the int 120, it reads as
    // text when the default is text.
    EXPECT_EQ(ReadSetting("forms\\TfrmMain", "Left", std::string()), "120");
    // The flag creates the key on read.
    EXPECT_EQ(ReadSetting("created", "x", 1, true), 1);
    EXPECT_TRUE(Registry().KeyExists("\\SOFTWARE\\Vaquor\\created"));
}

TEST_F(SettingsTest, ForeignValuesAndBadTextRaise) {
    {
        Registry reg;
        reg.OpenKey("\\SOFTWARE\\Vaquor\\Security", true);
        const uint8_t perms[] = {7, 1, 1};
        reg.WriteBinary("DefPerms", perms, 3);
        reg.WriteInteger("number", 1);
    }
    // A value of a foreign type is an error and is not replaced by the default, even when it is an
    // integer that could be shown as text.
    EXPECT_THROW(ReadSetting("Security", "DefPerms", 0), RegistryError);
    EXPECT_THROW(ReadSetting("Security", "number", std::string("x")), RegistryError);
    WriteSetting("Security", "Defact", "one");
    // Text that does not parse raises as well, with a different exception type. The default covers
    // only missing and empty values.
    EXPECT_THROW(ReadSetting("Security", "Defact", 0), ConversionError);
    EXPECT_THROW(ReadSetting("Security", "Defact", false), ConversionError);
    EXPECT_EQ(ReadSetting("Security", "Defact", "x"), "one");
    // Writing over a value of another type makes it text.
    WriteSetting("Security", "number", 5);
    EXPECT_EQ(ReadSetting("Security", "number", 0), 5);
}

} // namespace
} // namespace vq
