/*
 * Exercises number formatting, the version text, program launch, URL filtering and the logon entry
 * through their public functions, judging them by return values, exception texts and the files
 * they leave behind. Tests that touch files create a test::TempEnv first and build their paths
 * from it. Two pieces of process-wide state, the default QLocale and the URL opener, are replaced
 * during a test and put back before it ends. The logon tests start at the on/off switch and end at
 * the quoting that its entry file depends on.
 */
#include "platform/Autostart.h"
#include "platform/Paths.h"
#include "platform/Spawn.h"
#include "shell/ErrorLog.h"
#include "shell/Format.h"
#include "shell/Programs.h"
#include "shell/RunAtLogon.h"
#include "shell/Version.h"

#include "TestEnv.h"

#include <cmath>
#include <regex>
#include <sys/stat.h>

#include <QLocale>
#include <gtest/gtest.h>

namespace vq {
namespace {

TEST(FormatNumber, GroupsAndOneDecimal) {
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // Grouping has to follow rounding: 999.95 carries over to 1,000.0 and so gains a separator.
    // NaN and infinity give a bare 0, while a real zero keeps its decimal as 0.0.
    const struct {
        double value;
        const char* text;
    } english[] = {{1234.56, "1,234.6"},
                   {0.04, "0.0"},
                   {0, "0.0"},
                   {999.95, "1,000.0"},
                   {-1234567.89, "-1,234,567.9"},
                   {1e9, "1,000,000,000.0"},
                   {NAN, "0"},
                   {INFINITY, "0"}};
    for (const auto& c : english)
        EXPECT_EQ(FormatNumber(c.value), c.text) << c.value;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(FormatNumber(1234.56), "1.234,6");
    QLocale::setDefault(QLocale::c());
}

TEST(Version, FourNumbers) {
    const std::string version = GetVersionText();
    EXPECT_TRUE(std::regex_match(version, std::regex(R"(\d+\.\d+\.\d+\.\d+)"))) << version;
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test.
    EXPECT_EQ(version.rfind(VAQUOR_VERSION_TEXT, 0), 0u) << version;
}

TEST(RunProgram, ExitCodesArgumentsAndErrors) {
    EXPECT_EQ(RunProgram("/bin/sh", true, "-c \"exit 7\""), 7);
    // Arguments reach the program whole, with no shell in between.
    test::TempEnv env;
    const std::string script = env.Root() + "/args.sh";
    // The bar after each argument shows where one ends and the next begins. The output goes beside
    // the script, found through $0, so the working directory does not matter.
    test::WriteFile(script, "#!/bin/sh\nprintf '%s|' \"$@\" > \"$(dirname \"$0\")/out\"\n");
    ASSERT_EQ(chmod(script.c_str(), 0700), 0);
    // Only double quotes group words. Single quotes are ordinary characters here, and $HOME and %s
    // arrive unexpanded.
    EXPECT_EQ(RunProgram(script, true, " one \"two words\" 'a;b' $HOME %s"), 0);
    EXPECT_EQ(test::ReadFile(env.Root() + "/out"), "one|two words|'a;b'|$HOME|%s|");
    EXPECT_EQ(RunProgram("/bin/true", false), 0);

    // The number closing the message is the errno value: 2 for a missing file, 13 for one without
    // execute permission. A failed start throws whether the second argument is true or false.
    try {
        RunProgram("/nonexistent/reporter", true);
        FAIL() << "no error";
    } catch (const RunProgramError& e) {
        EXPECT_STREQ(e.what(), "Failed to excecute program /nonexistent/reporter. Error Code 2");
    }
    test::WriteFile(env.Root() + "/not-executable", "#!/bin/sh\n");
    try {
        RunProgram(env.Root() + "/not-executable", false);
        FAIL() << "no error";
    } catch (const RunProgramError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Failed to excecute program " + env.Root() + "/not-executable. Error Code 13");
    }
}

TEST(RunProgram, SplitParameters) {
    EXPECT_EQ(SplitWords(" /S"), std::vector<std::string>{"/S"});
    // A run of blanks is one separator, yet an empty pair of quotes still yields a word, so four
    // words come out.
    EXPECT_EQ(SplitWords("a  \"b c\" \"\" d"), (std::vector<std::string>{"a", "b c", "", "d"}));
    EXPECT_TRUE(SplitWords("   ").empty());
}

TEST(OpenURL, OnlyWebAddressesReachTheOpener) {
    std::vector<std::string> opened;
    // The recorder keeps real programs from starting. It refers to a local vector, so it has to be
    // unset before the test returns.
    SetUrlOpener([&opened](const std::string& url) { opened.push_back(url); });
    for (const char* url : {"http://example.org/x?a=1", "HTTPS://example.org", "ftp://example.org",
                            "file:///etc/passwd", "javascript:alert(1)", "mailto:a@b.c",
                            "example.org", "", "http://", "-x http://a", "https://exa mple.org"})
        OpenURL(url);
    SetUrlOpener(nullptr);
    EXPECT_EQ(opened,
              (std::vector<std::string>{"http://example.org/x?a=1", "HTTPS://example.org"}));
}

TEST(RunAtLogon, OnOffTwice) {
    test::TempEnv env;
    const std::string entry = env.Config() + "/autostart/vaquor.desktop";
    EXPECT_EQ(AutostartEntryPath(), entry);
    EXPECT_FALSE(IsRunAtLogon());
    // Each switch is called twice in a row and the whole cycle runs twice, so both must tolerate
    // repetition and the entry must be creatable again after its removal.
    for (int round = 0; round < 2; ++round) {
        SetRunAtLogon(true);
        SetRunAtLogon(true);
        ASSERT_TRUE(test::FileExists(entry));
        EXPECT_EQ(ReadAutostartEntry(), ExecutablePath());
        EXPECT_TRUE(IsRunAtLogon());
        EXPECT_NE(test::ReadFile(entry).find("[Desktop Entry]\n"), std::string::npos);
        SetRunAtLogon(false);
        SetRunAtLogon(false);
        EXPECT_FALSE(test::FileExists(entry));
        EXPECT_FALSE(IsRunAtLogon());
    }
    // Turning it off when it was never on logs nothing.
    EXPECT_FALSE(test::FileExists(ErrorLogPath()));

    // An entry naming another program does not count as ours.
    test::WriteFile(entry, "[Desktop Entry]\nExec=/usr/bin/other\n");
    EXPECT_FALSE(IsRunAtLogon());
}

TEST(RunAtLogon, FailureIsLoggedNotRaised) {
    test::TempEnv env;
    // A regular file in the folder's place makes the write fail even for root, whom permission
    // bits would not stop.
    test::WriteFile(env.Config() + "/autostart", "a file where the folder belongs");
    EXPECT_NO_THROW(SetRunAtLogon(true));
    const std::string log = test::ReadFile(ErrorLogPath());
    EXPECT_NE(log.find(" - vq: Error: Can not write registry\r\n"), std::string::npos) << log;
}

TEST(RunAtLogon, ExecLineQuotingRoundTrips) {
    for (const char* path :
         {"/usr/bin/vaquor", "/opt/my apps/vaquor", "/home/a\"b/vq", "/x/$HOME/vq", "/x/100%/vq",
          "/x/back\\slash/vq", "/x/`id`/vq", "/x/it's;rm/vq"}) {
        const std::string value = QuoteExecArgument(path);
        EXPECT_EQ(FirstExecArgument(value), path) << value;
        EXPECT_EQ(value.find('\n'), std::string::npos);
    }
    EXPECT_EQ(QuoteExecArgument("/opt/my apps/vq"), "\"/opt/my apps/vq\"");
    // A percent sign starts a field code in an Exec line, so it is doubled, which by itself does
    // not call for quotes.
    EXPECT_EQ(QuoteExecArgument("/x/100%/vq"), "/x/100%%/vq");
    EXPECT_THROW(QuoteExecArgument("/x/line\nbreak"), std::runtime_error);
    EXPECT_EQ(FirstExecArgument("/usr/bin/vaquor --flag"), "/usr/bin/vaquor");
    // A missing closing quote gives no result at all instead of the partial path.
    EXPECT_EQ(FirstExecArgument("\"/unterminated"), std::nullopt);
}

} // namespace
} // namespace vq
