#include "platform/Clock.h"
#include "platform/InstallLayout.h"
#include "platform/Paths.h"

#include "TestEnv.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vq {
namespace {

// Sets or clears one environment variable for a scope.
class Variable {
public:
    Variable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            saved_ = old, had_ = true;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~Variable() { had_ ? setenv(name_, saved_.c_str(), 1) : unsetenv(name_); }

private:
    const char* name_;
    std::string saved_;
    bool had_ = false;
};

TEST(Paths, DataFolderChoices) {
    test::TempEnv env;
    const std::string root = env.Root();
    const struct {
        const char* home;
        const char* xdg;
        std::string expected;
    } cases[] = {
        {"/srv/vq", "/x", "/srv/vq/"},
        {"/srv/vq/", nullptr, "/srv/vq/"},
        {nullptr, "/xdg", "/xdg/vaquor/"},
        {"", "", root + "/.local/share/vaquor/"},
    };
    Variable home("HOME", root.c_str());
    for (const auto& c : cases) {
        Variable vh("VAQUOR_HOME", c.home);
        Variable vx("XDG_DATA_HOME", c.xdg);
        InitPaths();
        EXPECT_EQ(HomeFolder(), c.expected);
        EXPECT_EQ(DataFolder(), c.expected + "data/");
    }
    InitPaths();
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    EXPECT_EQ(ExecutablePath(), self);
    EXPECT_EQ(ProgramFolder() + "platform_paths_test", ExecutablePath());
    EXPECT_EQ(ProviderPath(), ProgramFolder() + "libvqsp32.so");
}

// An installed tree is a "bin" folder whose prefix holds the module where the installed
// layout puts it; anything else (the build tree among them) is none.
TEST(Paths, InstalledPrefixNeedsTheModuleInItsPlace) {
    test::TempEnv env;
    const std::string root = env.Root();
    test::WriteFile(root + "/usr/" VAQUOR_MODULE_DIR "/libvqsp32.so", "");
    test::WriteFile(root + "/build/bin/libvqsp32.so", "");
    test::WriteFile(root + "/odd/" VAQUOR_MODULE_DIR "/libvqsp32.so/x", "");
    const struct {
        std::string folder, prefix;
    } cases[] = {
        {root + "/usr/bin/", root + "/usr/"},
        {root + "/usr/bin", root + "/usr/"},
        {root + "/usr/sbin/", ""},
        {root + "/build/bin/", ""}, // the module beside the programs: a build tree
        {root + "/odd/bin/", ""},   // a folder where the module should be
        {"bin", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(InstalledPrefix(c.folder), c.prefix) << c.folder;
    // The tests run from the build tree.
    InitPaths();
    EXPECT_FALSE(InstalledTree());
    EXPECT_EQ(SharedFolder(), ProgramFolder());
}

TEST(Paths, RuntimeFolderIsPrivate) {
    test::TempEnv env;
    const std::string dir = env.Runtime();
    EXPECT_EQ(RuntimeFolder(), dir);
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A folder left open to others is closed again.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    EXPECT_EQ(RuntimeFolder(), dir);
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A link, even to a folder of ours, is not taken.
    const std::string link = env.Root() + "/link";
    ASSERT_EQ(symlink(dir.c_str(), link.c_str()), 0);
    {
        Variable v("VAQUOR_RUNTIME_DIR", link.c_str());
        EXPECT_THROW(RuntimeFolder(), std::runtime_error);
    }
    // A folder of someone else is refused.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
        EXPECT_THROW(RuntimeFolder(), std::runtime_error);
    }
    // Without any variable: XDG_RUNTIME_DIR/vaquor.
    Variable none("VAQUOR_RUNTIME_DIR", nullptr);
    Variable xdg("XDG_RUNTIME_DIR", (env.Root() + "/xdg").c_str());
    EXPECT_EQ(RuntimeFolder(), env.Root() + "/xdg/vaquor");
}

TEST(Clock, ManualTimeAndDayNumbers) {
    EXPECT_EQ(EncodeDateTime(1899, 12, 30), 0.0);
    EXPECT_EQ(EncodeDateTime(1900, 1, 1), 2.0);
    EXPECT_EQ(EncodeDateTime(2026, 12, 14, 12), 46370.5);
    Clock::SetManual(1000, EncodeDateTime(2026, 12, 14, 23, 59, 59));
    Clock::Advance(2000);
    EXPECT_EQ(Clock::TickMs(), 3000);
    EXPECT_NEAR(Clock::Now(), EncodeDateTime(2026, 12, 15, 0, 0, 1), 1e-9);
    Clock::UseReal();
    EXPECT_FALSE(Clock::IsManual());
    const int64_t a = Clock::TickMs();
    EXPECT_GE(Clock::TickMs(), a);
    EXPECT_GT(Clock::Now(), EncodeDateTime(2020, 1, 1));
}

} // namespace
} // namespace vq
