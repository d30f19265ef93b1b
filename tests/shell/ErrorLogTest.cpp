#include "shell/ErrorLog.h"

#include "platform/Clock.h"
#include "platform/Paths.h"

#include "TestEnv.h"

#include <filesystem>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <QLocale>
#include <gtest/gtest.h>

namespace vq {
namespace {

// Splits at CR LF only and demands that the text ends with one. "a\r\nb" gives just "a" and fails
// the check, because start stops at 3 while the text has 4 characters.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "text after the last CR LF";
    return lines;
}

class ErrorLogTest : public ::testing::Test {
protected:
    // The German locale gives day.month.year and a 24-hour clock. With the clock set by hand, time
    // stands still until a test advances it.
    void SetUp() override {
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        Clock::SetManual(0, EncodeDateTime(2026, 12, 14, 15, 36, 2));
    }
    // Clock and default locale are shared by the whole process, so later tests would inherit them
    // without this.
    void TearDown() override {
        Clock::UseReal();
        QLocale::setDefault(QLocale::c());
    }
    test::TempEnv env;
};

TEST_F(ErrorLogTest, MissingFileIsCreatedWithOneLine) {
    EXPECT_EQ(ErrorLogPath(), env.Home() + "vqlg.dat");
    EXPECT_FALSE(test::FileExists(ErrorLogPath()));
    LogError("load settings");
    EXPECT_EQ(test::ReadFile(ErrorLogPath()), "14.12.26 15:36:02 - vq: Error: load settings\r\n");
}

TEST_F(ErrorLogTest, NewestFirstAndAtMost101Lines) {
    std::ostringstream old;
    // "old 1" stands at the top and is therefore the newest of the old lines.
    for (int i = 1; i <= 150; ++i)
        old << "old " << i << "\r\n";
    test::WriteFile(ErrorLogPath(), old.str());
    LogError("mem read");
    auto lines = Lines(test::ReadFile(ErrorLogPath()));
    // The new entry and the first 100 old lines make 101, so "old 101" to "old 150" are gone.
    ASSERT_EQ(lines.size(), 101u);
    EXPECT_EQ(lines[0], "14.12.26 15:36:02 - vq: Error: mem read");
    EXPECT_EQ(lines[1], "old 1");
    EXPECT_EQ(lines[100], "old 100");

    // One second, which turns 15:36:02 into 15:36:03.
    Clock::Advance(1000);
    LogError("corrupted info");
    lines = Lines(test::ReadFile(ErrorLogPath()));
    ASSERT_EQ(lines.size(), 101u);
    EXPECT_EQ(lines[0], "14.12.26 15:36:03 - vq: Error: corrupted info");
    EXPECT_EQ(lines[1], "14.12.26 15:36:02 - vq: Error: mem read");
    // The second entry pushes "old 100" out, and the length stays at 101.
    EXPECT_EQ(lines[100], "old 99");
}

TEST_F(ErrorLogTest, OddMessagesStayOneLineAndOtherLocalesFormatTheirWay) {
    // This line ends in LF alone. Lines accepts only CR LF, so the test also shows that old lines
    // are written back with the log's own line end.
    test::WriteFile(ErrorLogPath(), "unix line\n");
    LogError("two\r\nlines %s %n");
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    LogError("unhandled exception RegistryError");
    const auto lines = Lines(test::ReadFile(ErrorLogPath()));
    ASSERT_EQ(lines.size(), 3u);
    // English: month first and a 12-hour clock (the blank before PM varies with Qt's data).
    EXPECT_EQ(lines[0].rfind("12/14/26 3:36:02", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("PM - vq: Error: unhandled exception RegistryError"),
              std::string::npos);
    // CR and LF each become a blank, and percent signs are not taken as format codes. The entry
    // keeps its German date, since a change of locale affects new entries only.
    EXPECT_EQ(lines[1], "14.12.26 15:36:02 - vq: Error: two  lines %s %n");
    EXPECT_EQ(lines[2], "unix line");
}

TEST_F(ErrorLogTest, NeverRaisesWhenTheLogCanNotBeWritten) {
    // The data folder is a file: nothing can be written, and nothing is thrown.
    test::WriteFile(env.Root() + "/blocked", "x");
    setenv("VAQUOR_HOME", (env.Root() + "/blocked").c_str(), 1);
    // Has to follow setenv, so that the log path is worked out from the changed variable.
    InitPaths();
    EXPECT_NO_THROW(LogError("Can not write registry"));
    EXPECT_EQ(test::ReadFile(env.Root() + "/blocked"), "x");
}

// Whatever stands under the log's name and is no log of ours is replaced (a link, a FIFO:
// the name gets a file of its own, what a link pointed to keeps its text) or set aside as
// NAME.bad (a folder, a file larger than such a log can be, read no further than its size).
// The new log holds the entry and, once, what was done.
TEST_F(ErrorLogTest, WhatIsNoLogOfOursIsReplacedOrSetAsideAndSaidOnce) {
    ASSERT_TRUE(MakeFolders(env.Home()));
    const std::string path = ErrorLogPath(), other = env.Root() + "/notes.txt";
    const std::string text(60, 'n');
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* said;
        bool setAside;
    };
    const Case cases[] = {
        {"link", [&] { ASSERT_EQ(symlink(other.c_str(), path.c_str()), 0); },
         " is a symbolic link: replaced by a file of its own", false},
        {"FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
         " is a FIFO: replaced by a file of its own", false},
        {"folder", [&] { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }, " is a folder: set aside as ",
         true},
        {"1 GiB, sparse",
         [&] {
             test::WriteFile(path, "old\r\n");
             ASSERT_EQ(truncate(path.c_str(), 1L << 30), 0);
         },
         " is larger than ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(path);
        std::filesystem::remove_all(path + ".bad");
        test::WriteFile(other, text);
        c.make();
        LogError("mem read");
        LogError("corrupted info");
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        const auto lines = Lines(test::ReadFile(path));
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], "14.12.26 15:36:02 - vq: Error: corrupted info");
        EXPECT_EQ(lines[1], "14.12.26 15:36:02 - vq: Error: mem read");
        EXPECT_EQ(lines[2].rfind("14.12.26 15:36:02 - vq: Error: " + path + c.said, 0), 0u)
            << lines[2];
        EXPECT_EQ(test::ReadFile(other), text);
        EXPECT_EQ(lstat((path + ".bad").c_str(), &st) == 0, c.setAside);
    }
    EXPECT_EQ(std::filesystem::file_size(path + ".bad"), 1u << 30) << "set aside as it was";
}

// An entry, and a line of the file read back, is at most 4 kB.
TEST_F(ErrorLogTest, LinesAreCutTo4kB) {
    test::WriteFile(ErrorLogPath(), std::string(10000, 'o') + "\r\n");
    LogError(std::string(10000, 'm'));
    const auto lines = Lines(test::ReadFile(ErrorLogPath()));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), 4096u);
    EXPECT_EQ(lines[0].find_first_not_of('m', 31), std::string::npos);
    EXPECT_EQ(lines[1], std::string(4096, 'o'));
}

TEST_F(ErrorLogTest, LogIsTheUsersAloneWhateverTheUmask) {
    // With no bits masked out, the 0600 expected below can only come from the mode that the log
    // itself sets.
    const mode_t old = umask(0);
    LogError("load settings");
    // Put back before the assertions, as a failing ASSERT leaves the test and the umask holds for
    // the whole process.
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(ErrorLogPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

} // namespace
} // namespace vq
