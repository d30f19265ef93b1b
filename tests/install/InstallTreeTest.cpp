// `cmake --install` of this build into a scratch prefix: the layout, the programs finding
// their module and shared files from there, and the module replaced by a rename.

#include "Harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace vq::test {
namespace {

std::string Slurp(const std::string& path) {
    auto r = RunProgram({"cat", path}, {});
    return r.status == 0 ? r.out : std::string();
}

struct stat Stat(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        st.st_mode = 0;
    return st;
}

class InstallTree : public ::testing::Test {
protected:
    void SetUp() override {
        prefix = scratch.Path() + "/prefix";
        auto r = Install();
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        module = prefix + "/" VAQUOR_MODULE_DIR "/libvqsp32.so";
    }
    RunResult Install() {
        return RunProgram({VQ_CMAKE, "--install", VQ_BUILD_DIR, "--prefix", prefix}, {});
    }
    // Private data, runtime, config folders, provider catalog and preload list.
    std::map<std::string, std::string> Env() const {
        const std::string s = scratch.Path();
        return {{"VAQUOR_HOME", s + "/home"},
                {"VAQUOR_RUNTIME_DIR", s + "/run"},
                {"XDG_CONFIG_HOME", s + "/config"},
                {"VAQUOR_CATALOG", s + "/etc/catalog"},
                {"VAQUOR_PRELOAD_LIST", s + "/etc/ld.so.preload"}};
    }

    TempFolder scratch;
    std::string prefix, module;
};

TEST_F(InstallTree, LaysOutProgramsModuleSharedAndDesktopFiles) {
    for (const char* program : {"vaquor", "vqrun", "vqreg", "vaquor-reporter"})
        EXPECT_EQ(access((prefix + "/bin/" + program).c_str(), X_OK), 0) << program;
    EXPECT_FALSE(Stat(prefix + "/bin/libvqsp32.so").st_mode) << "the module left in bin/";
    // The module: read-only for all but its owner, in a folder only its owner may change.
    EXPECT_EQ(Stat(module).st_mode & 07777, 0644u);
    EXPECT_EQ(Stat(prefix + "/" VAQUOR_MODULE_DIR).st_mode & 07777, 0755u);
    EXPECT_EQ(Stat(module).st_uid, geteuid());

    const std::string share = prefix + "/share/";
    for (const std::string file :
         {"vaquor/config/default.ncs", "vaquor/icons/vaquor-48.png",
          "icons/hicolor/16x16/apps/vaquor.png", "icons/hicolor/48x48/apps/vaquor.png",
          "icons/hicolor/256x256/apps/vaquor.png", "man/man1/vaquor.1", "man/man1/vqrun.1",
          "man/man1/vqreg.1", "bash-completion/completions/vqrun",
          "bash-completion/completions/vqreg", "doc/vaquor/copyright"})
        EXPECT_TRUE(S_ISREG(Stat(share + file).st_mode)) << file;
    if (VQ_TEST_WINDOWS) {
        for (const std::string file : {"vaquor/help/index.html", "applications/vaquor.desktop",
                                       "metainfo/org.vaquor.Vaquor.metainfo.xml"})
            EXPECT_TRUE(S_ISREG(Stat(share + file).st_mode)) << file;
        EXPECT_NE(Slurp(share + "applications/vaquor.desktop").find("\nIcon=vaquor\n"),
                  std::string::npos);
    }
    // The user unit names the program where this tree put it.
    const std::string unit = Slurp(prefix + "/lib/systemd/user/vaquor-headless.service");
    EXPECT_NE(unit.find("\nExecStart=" + prefix + "/bin/vaquor --headless\n"), std::string::npos)
        << unit;
    // The kernel path's root service and its system unit, which names it there too.
    EXPECT_EQ(access((prefix + "/sbin/vaquor-kpathd").c_str(), X_OK), 0);
    const std::string kpath = Slurp(prefix + "/lib/systemd/system/vaquor-kpathd.service");
    EXPECT_NE(kpath.find("\nExecStart=" + prefix + "/sbin/vaquor-kpathd\n"), std::string::npos)
        << kpath;
    EXPECT_NE(kpath.find("\nRestart=on-failure\n"), std::string::npos) << kpath;
    EXPECT_NE(kpath.find("\nWantedBy=multi-user.target\n"), std::string::npos) << kpath;
}

TEST_F(InstallTree, ProgramsFindTheInstalledModuleAndSharedFiles) {
    auto run = RunProgram({prefix + "/bin/vqrun", "sh", "-c", "echo \"$LD_PRELOAD\""}, {});
    EXPECT_EQ(run.out, module + "\n") << run.err;

    // An installed vaquor registers its installed module (here in a private list).
    const auto env = Env();
    auto install = RunProgram({prefix + "/bin/vaquor", "install"}, env);
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    EXPECT_EQ(Slurp(env.at("VAQUOR_PRELOAD_LIST")), module + "\n");
    auto uninstall = RunProgram({prefix + "/bin/vaquor", "uninstall"}, env);
    ASSERT_EQ(uninstall.status, 0) << uninstall.err;
    EXPECT_EQ(Slurp(env.at("VAQUOR_PRELOAD_LIST")), "");

    // Its first run copies the shipped colour schemes from share/vaquor/config.
    Program controller({prefix + "/bin/vaquor", "--headless"}, env);
    const std::string scheme = env.at("VAQUOR_HOME") + "/config/default.ncs";
    const std::string copied = WaitForFile(scheme, 60);
    kill(controller.Pid(), SIGTERM);
    const auto ended = controller.Wait(60);
    EXPECT_EQ(copied, Slurp(prefix + "/share/vaquor/config/default.ncs")) << ended.err;
    EXPECT_EQ(ended.status, 0) << ended.err;
}

TEST_F(InstallTree, ReinstallReplacesTheModuleByARename) {
    // A process that has the old module open keeps reading it whole; the new one is a
    // new file under the old name, never the old file rewritten in place.
    const int old = open(module.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old, 0);
    const struct stat before = Stat(module);
    auto again = Install();
    ASSERT_EQ(again.status, 0) << again.err;
    const struct stat after = Stat(module);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0644u);
    struct stat held {};
    ASSERT_EQ(fstat(old, &held), 0);
    EXPECT_EQ(held.st_ino, before.st_ino);
    EXPECT_EQ(held.st_size, before.st_size);
    close(old);
    auto leftovers = RunProgram({"sh", "-c", "ls -A '" + prefix + "/" VAQUOR_MODULE_DIR "'"}, {});
    EXPECT_EQ(leftovers.out, "libvqsp32.so\n");
}

} // namespace
} // namespace vq::test
