// The test addresses come from the settings; a bad one is refused and logged.
#include <gtest/gtest.h>

#include <string>

#include "TestEnv.h"
#include "services/TestAddresses.h"
#include "shell/ErrorLog.h"
#include "shell/Settings.h"

namespace vq {
namespace {

// Checks which test addresses are accepted and how the settings combine with the built-in list.
// Validation is tried on single strings first; the later tests write settings into a temporary
// environment, read the list back and look at the error log. A refused setting shortens the list
// and does not bring its default back.
TEST(TestAddresses, ValidForm) {
    struct Case {
        const char* address;
        bool valid;
    };
    const Case cases[] = {
        {"http://speed.example.net/files/10MB.bin", true},
        {"http://127.0.0.1:8080/upload.php?x=1", true},
        {"http://host-1.example/", true},
        {"http://host", false},
        {"ftp://host/path", false},
        {"https://host/path", false},
        {"http://host:0/path", false},
        {"http://host:65536/path", false},
        {"http://host:/path", false},
        {"http://ho st/path", false},
        {"http://host/pa th", false},
        {"http://host/path\r\nX-Injected: 1", false},
        {"http://host\r\nX: y/path", false},
        {"http://user@host/path", false},
        {"http://host/caf\xc3\xa9", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsValidTestAddress(c.address), c.valid) << c.address;
}

TEST(TestAddresses, DefaultsAreSixValidAddresses) {
    test::TempEnv env;
    const std::vector<std::string> addresses = ReadTestAddresses();
    ASSERT_EQ(addresses.size(), 6u);
    EXPECT_EQ(addresses, DefaultTestAddresses());
    for (const std::string& a : addresses)
        EXPECT_TRUE(IsValidTestAddress(a)) << a;
    // Reading the defaults must leave the log empty, or every run without settings would write to
    // it.
    EXPECT_EQ(test::ReadFile(ErrorLogPath()), "");
}

TEST(TestAddresses, SettingsReplaceDefaultsAndBadOnesAreRefusedWithALogLine) {
    test::TempEnv env;
    WriteSetting("", "BWTestAddress1", "http://127.0.0.1:1234/a");
    WriteSetting("", "BWTestAddress3", "ftp://127.0.0.1/c");
    WriteSetting("", "BWTestAddress5", "http://127.0.0.1/e\r\nX-Evil: 1");
    const std::vector<std::string> addresses = ReadTestAddresses();
    // Six slots minus the two refused ones, 3 and 5. The rest keep their order, so slot 4 moves to
    // index 2 and slot 6 to index 3.
    ASSERT_EQ(addresses.size(), 4u);
    EXPECT_EQ(addresses[0], "http://127.0.0.1:1234/a");
    EXPECT_EQ(addresses[1], DefaultTestAddresses()[1]);
    EXPECT_EQ(addresses[2], DefaultTestAddresses()[3]);
    EXPECT_EQ(addresses[3], DefaultTestAddresses()[5]);
    const std::string log = test::ReadFile(ErrorLogPath());
    EXPECT_NE(log.find("BWTestAddress3"), std::string::npos) << log;
    EXPECT_NE(log.find("BWTestAddress5"), std::string::npos) << log;
    EXPECT_EQ(log.find("BWTestAddress1"), std::string::npos) << log;
    // The refused text is shown without its line breaks: one log line per address.
    EXPECT_EQ(log.find("X-Evil: 1\r"), std::string::npos) << log;
}

} // namespace
} // namespace vq
