// The shipped colour schemes reach the data folder on the first run, and later runs
// restore only "default", never replacing what the user has.

#include "shell/ColorSchemes.h"
#include "shell/ErrorLog.h"

#include "TestEnv.h"

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vq {
namespace {

namespace fs = std::filesystem;

// The two texts differ, so a scheme copied under the wrong name would show. They are compared byte
// for byte, CR LF included.
const std::string kDefault = "bg=4194304\r\ngradient=16744448\r\n";
const std::string kNight = "bg=0\r\ncol1=255\r\n";

class ColorSchemesTest : public ::testing::Test {
protected:
    // Besides two real schemes the shipped folder holds two decoys: a file with another extension
    // and a folder whose name ends in ".ncs". Neither may be copied. The target folder is not made
    // here, because its absence is what makes a run the first one.
    void SetUp() override {
        shipped = env.Root() + "/shipped/";
        target = env.Home() + "config/";
        test::WriteFile(shipped + "default.ncs", kDefault);
        test::WriteFile(shipped + "night.ncs", kNight);
        test::WriteFile(shipped + "README.txt", "not a scheme");
        fs::create_directories(shipped + "folder.ncs");
    }
    // Sorted because a directory iterator gives its entries in no fixed order. The target folder
    // must exist, or the iterator throws.
    std::vector<std::string> TargetFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(target))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string Log() const { return test::ReadFile(ErrorLogPath()); }

    test::TempEnv env;
    std::string shipped, target;
};

TEST_F(ColorSchemesTest, FirstRunCopiesEveryShippedSchemeReadableByTheUserAlone) {
    InstallShippedSchemes(shipped, target);
    EXPECT_EQ(TargetFiles(), (std::vector<std::string>{"default.ncs", "night.ncs"}));
    EXPECT_EQ(test::ReadFile(target + "default.ncs"), kDefault);
    EXPECT_EQ(test::ReadFile(target + "night.ncs"), kNight);
    struct stat st {};
    ASSERT_EQ(stat((target + "night.ncs").c_str(), &st), 0);
    // The mask leaves only the permission bits, without the file type. 0600 means reading and
    // writing for the owner and nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Log(), "");
}

TEST_F(ColorSchemesTest, LaterRunsRestoreOnlyDefaultAndReplaceNothing) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> before; // the user's files
        // Must be listed in name order, as the names are compared with the sorted list of
        // TargetFiles.
        std::vector<std::pair<std::string, std::string>> after;
    };
    const Case cases[] = {
        {"both deleted: default comes back, night stays deleted", {}, {{"default.ncs", kDefault}}},
        {"edited default and own scheme are kept",
         {{"default.ncs", "bg=1\r\n"}, {"mine.ncs", "bg=2\r\n"}},
         {{"default.ncs", "bg=1\r\n"}, {"mine.ncs", "bg=2\r\n"}}},
        {"night kept, default restored beside it",
         {{"night.ncs", "bg=3\r\n"}},
         {{"default.ncs", kDefault}, {"night.ncs", "bg=3\r\n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with a target folder that exists but is empty. That alone makes it a
        // later run: in the first case only "default.ncs" comes back, whereas a missing folder
        // would have received "night.ncs" too.
        fs::remove_all(target);
        fs::create_directories(target);
        for (const auto& [name, text] : c.before)
            test::WriteFile(target + name, text);
        InstallShippedSchemes(shipped, target);
        std::vector<std::string> names;
        for (const auto& [name, text] : c.after) {
            names.push_back(name);
            EXPECT_EQ(test::ReadFile(target + name), text) << name;
        }
        // Comparing the whole list also catches files that should not be there, such as a
        // "night.ncs" that the user had deleted.
        EXPECT_EQ(TargetFiles(), names);
    }
}

TEST_F(ColorSchemesTest, NothingShippedOrNowhereToCopyLeavesTheStartAlone) {
    // No shipped folder: nothing is made, nothing is logged.
    InstallShippedSchemes("", target);
    InstallShippedSchemes(env.Root() + "/missing/", target);
    EXPECT_FALSE(test::FileExists(target));
    EXPECT_EQ(Log(), "");

    // The data folder's "config" is a file, or a link to a folder elsewhere: it is set aside
    // (said in the log), and the schemes go into a folder of the data folder's own.
    const std::string elsewhere = env.Root() + "/elsewhere";
    ASSERT_TRUE(fs::create_directories(elsewhere));
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "link" : "file");
        fs::remove_all(target);
        fs::remove_all(env.Home() + "config.bad");
        if (link)
            ASSERT_EQ(symlink(elsewhere.c_str(), (env.Home() + "config").c_str()), 0);
        else
            test::WriteFile(env.Home() + "config", "in the way");
        EXPECT_NO_THROW(InstallShippedSchemes(shipped, target));
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(env.Home() + "config")));
        EXPECT_TRUE(test::FileExists(target + "default.ncs"));
        EXPECT_TRUE(fs::is_empty(elsewhere));
        EXPECT_NE(Log().find("set aside as " + env.Home() + "config.bad"), std::string::npos)
            << Log();
    }
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(env.Home() + "config.bad")))
        << "the link, kept as it was";
}

// A scheme is saved whole into the data folder's own schemes folder: a link there (to a
// folder or a file elsewhere) is set aside and said in the log, its target left as it was;
// a scheme larger than any scheme is not read.
TEST_F(ColorSchemesTest, SaveAndLoadNeverGoThroughALink) {
    const std::string elsewhere = env.Root() + "/elsewhere/";
    fs::create_directories(elsewhere);
    test::WriteFile(elsewhere + "mine.ncs", "bg=1\r\n");
    ASSERT_TRUE(fs::create_directories(env.Home()));
    fs::create_directory_symlink(elsewhere, env.Home() + "config");
    TxoSchemeLines scheme;
    scheme.SetValue("bg", "7");
    ASSERT_EQ(scheme.Save(target + "night.ncs"), 0);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(env.Home() + "config")));
    EXPECT_EQ(test::ReadFile(target + "night.ncs"), "bg=7\r\n");
    EXPECT_FALSE(test::FileExists(elsewhere + "night.ncs"));
    EXPECT_NE(Log().find(env.Home() + "config is a symbolic link: set aside"), std::string::npos)
        << Log();

    fs::create_symlink(elsewhere + "mine.ncs", target + "mine.ncs");
    TxoSchemeLines read;
    EXPECT_NE(read.Load(target + "mine.ncs"), 0) << "not through a link";
    ASSERT_EQ(scheme.Save(target + "mine.ncs"), 0);
    EXPECT_EQ(test::ReadFile(elsewhere + "mine.ncs"), "bg=1\r\n");
    EXPECT_EQ(read.Load(target + "mine.ncs"), 0);
    EXPECT_EQ(read.Value("bg"), "7");

    test::WriteFile(target + "huge.ncs", "");
    ASSERT_EQ(truncate((target + "huge.ncs").c_str(), 1L << 30), 0);
    EXPECT_EQ(read.Load(target + "huge.ncs"), EFBIG);
    EXPECT_EQ(read.Value("bg"), "7") << "the lines are kept";
}

} // namespace
} // namespace vq
