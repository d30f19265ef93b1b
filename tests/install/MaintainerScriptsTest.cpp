// The Debian package's maintainer scripts, run on a scratch root (DPKG_ROOT) and on the real
// paths of an overlay of /etc in a private mount namespace: removing the package takes our
// line out of the machine's preload list and our catalog away, and nothing else.

#include "Harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>
#include <fstream>
#include <sstream>
#include <string>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace vq::test {
namespace {

class MaintainerScripts : public ::testing::Test {
protected:
    void SetUp() override {
        root = scratch.Path();
        ASSERT_EQ(RunProgram({"mkdir", "-p", root + "/etc/vaquor"}, {}).status, 0);
    }
    void Write(const std::string& rel, const std::string& text) {
        std::ofstream(root + rel) << text;
    }
    std::string Read(const std::string& rel) {
        std::ifstream in(root + rel);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool Exists(const std::string& rel) {
        struct stat st {};
        return lstat((root + rel).c_str(), &st) == 0;
    }
    RunResult Script(const std::string& name, const std::string& action) {
        return RunProgram({"sh", std::string(VQ_PACKAGE_SCRIPTS) + "/" + name, action},
                          {{"DPKG_ROOT", root}});
    }

    TempFolder scratch;
    std::string root;
    const std::string module = VQ_PACKAGE_MODULE;
};

TEST_F(MaintainerScripts, RemovalTakesOutOurLineAndNoOther) {
    // Lines that look like ours but are not exactly our module stay.
    const std::string others = "/usr/lib/other/libfoo.so\n" + module + ".old\n" + module +
                               " /usr/lib/libbar.so\n# " + module + "\n";
    Write("/etc/ld.so.preload", "/usr/lib/other/libfoo.so\n" + module + "\n" + module + ".old\n" +
                                    module + " /usr/lib/libbar.so\n# " + module + "\n");
    auto upgrade = Script("prerm", "upgrade");
    ASSERT_EQ(upgrade.status, 0) << upgrade.err;
    EXPECT_NE(Read("/etc/ld.so.preload").find(module + "\n"), std::string::npos)
        << "an upgrade keeps the line: the new module takes the old one's name";

    auto remove = Script("prerm", "remove");
    ASSERT_EQ(remove.status, 0) << remove.err;
    EXPECT_EQ(Read("/etc/ld.so.preload"), others);
    EXPECT_NE(remove.out.find("removed " + module), std::string::npos) << remove.out;
    struct stat st {};
    ASSERT_EQ(stat((root + "/etc/ld.so.preload").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u); // as it was (written by Write)

    // Nothing to do: no list, or a list without our line.
    ASSERT_EQ(Script("prerm", "remove").status, 0);
    EXPECT_EQ(Read("/etc/ld.so.preload"), others);
    ASSERT_EQ(RunProgram({"rm", root + "/etc/ld.so.preload"}, {}).status, 0);
    EXPECT_EQ(Script("prerm", "remove").status, 0);
    EXPECT_FALSE(Exists("/etc/ld.so.preload"));
}

// The kernel path's service: enabled on a fresh install only, disabled on removal, and
// never started or stopped where no systemd runs (here: a root being prepared). A
// systemctl of our own writes down what it was asked; one that fails fails nothing.
TEST_F(MaintainerScripts, EnableTheKernelPathServiceOnAFreshInstallAndDisableItOnRemoval) {
    const std::string bin = root + "/fakebin";
    ASSERT_EQ(RunProgram({"mkdir", "-p", bin}, {}).status, 0);
    Write("/fakebin/systemctl", "#!/bin/sh\necho \"$*\" >>\"" + root +
                                    "/systemctl.log\"\nexit ${VQ_SYSTEMCTL_STATUS:-0}\n");
    ASSERT_EQ(RunProgram({"chmod", "+x", bin + "/systemctl"}, {}).status, 0);
    const char* path = std::getenv("PATH");
    auto run = [&](const std::string& name, std::vector<std::string> args,
                   const std::string& status = "0") {
        std::vector<std::string> argv = {"sh", std::string(VQ_PACKAGE_SCRIPTS) + "/" + name};
        argv.insert(argv.end(), args.begin(), args.end());
        RunProgram({"rm", "-f", root + "/systemctl.log"}, {});
        auto r = RunProgram(argv, {{"DPKG_ROOT", root},
                                   {"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")},
                                   {"VQ_SYSTEMCTL_STATUS", status}});
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        return Read("/systemctl.log");
    };
    const std::string unit = "vaquor-kpathd.service";
    EXPECT_EQ(run("postinst", {"configure"}), "--root=" + root + " enable " + unit + "\n");
    EXPECT_EQ(run("postinst", {"configure", "1.0.0.0"}), "") << "an upgrade keeps the choice";
    EXPECT_EQ(run("prerm", {"remove"}), "--root=" + root + " disable " + unit + "\n");
    EXPECT_EQ(run("prerm", {"upgrade", "1.0.0.2"}), "");
    // A systemctl that fails (no such unit, no systemd at all) leaves the package alone.
    run("postinst", {"configure"}, "1");
    run("prerm", {"remove"}, "1");
}

TEST(MaintainerScriptsPurge, GivesThePreloadListBackAsItWasOnTheRealPaths) {
    const bool root = geteuid() == 0;
    // As root a mount namespace alone; otherwise one inside a user namespace of our own.
    // Where neither (nor an overlay in it) is to be had, the test says so and is skipped.
    const std::vector<std::string> unshare = root ? std::vector<std::string>{"unshare", "-m"}
                                                  : std::vector<std::string>{"unshare", "-rm"};
    {
        TempFolder probe;
        auto r = RunProgram({unshare[0], unshare[1], "sh", "-c",
                             "mkdir \"$0/u\" \"$0/w\" && mount -t overlay overlay -o "
                             "\"lowerdir=/etc,upperdir=$0/u,workdir=$0/w\" /etc",
                             probe.Path()},
                            {});
        if (r.status != 0)
            GTEST_SKIP() << "no private mount namespace here: " << r.err;
    }
    const std::string module = VQ_PACKAGE_MODULE;
    const std::string scripts = VQ_PACKAGE_SCRIPTS;
    const struct {
        const char* what;
        std::optional<std::string> before; // none: no list before install
        const char* mode;
        const char* owner;
    } cases[] = {
        {"ours only, no list before", std::nullopt, "644", "0:0"},
        {"an empty list", "", "644", "0:0"},
        {"others' lines", "/usr/lib/liba.so\n# note\n  /usr/lib/libb.so  \n", "644", "0:0"},
        {"no final line break", "/usr/lib/liba.so\n/usr/lib/libb.so", "644", "0:0"},
        {"mode 0640 of another owner", "/usr/lib/liba.so", "640", root ? "65534:65534" : "0:0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder work;
        const std::string w = work.Path();
        const std::string before = c.before.value_or("");
        const bool ends = before.empty() || before.back() == '\n';
        if (c.before)
            std::ofstream(w + "/before") << *c.before;
        // What the catalog's install leaves: our line added, the last line's ending kept,
        // and the catalog's note of the line (and that it made the list).
        std::ofstream(w + "/installed")
            << before + (ends ? "" : "\n") + module + (ends ? "\n" : "");
        std::ofstream(w + "/catalog")
            << "preload\t" + module + (c.before ? "" : "\tcreated") + "\n";
        std::vector<std::string> argv = unshare;
        for (const std::string& a :
             {std::string("sh"), std::string(VQ_PURGE_IN_NAMESPACE), w, scripts + "/prerm",
              scripts + "/postrm", std::string(c.mode), std::string(c.owner)})
            argv.push_back(a);
        auto r = RunProgram(argv, {});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::ifstream statFile(w + "/stat");
        std::string stat;
        std::getline(statFile, stat);
        if (!c.before) {
            EXPECT_EQ(stat, "missing");
            continue;
        }
        std::string owner = c.owner;
        std::replace(owner.begin(), owner.end(), ':', ' ');
        if (!root)
            owner = stat.substr(stat.find(' ') + 1); // a user namespace maps owners its own way
        EXPECT_EQ(stat, std::string(c.mode) + " " + owner);
        std::ifstream after(w + "/after", std::ios::binary);
        std::stringstream bytes;
        bytes << after.rdbuf();
        EXPECT_EQ(bytes.str(), *c.before);
    }
}

// A full disk under the list: the prerm fails (so dpkg says so) and the list is as it was,
// our line included, with no temporary file left beside it.
TEST(MaintainerScriptsPurge, FullDiskLeavesTheListWhole) {
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    const std::string module = VQ_PACKAGE_MODULE;
    const std::string scripts = VQ_PACKAGE_SCRIPTS;
    TempFolder work;
    const std::string w = work.Path();
    const std::string installed = "/usr/lib/liba.so\n" + module;
    std::ofstream(w + "/before") << "/usr/lib/liba.so";
    std::ofstream(w + "/installed") << installed;
    std::ofstream(w + "/catalog") << "preload\t" + module + "\n";
    std::ofstream(w + "/full");
    auto r = RunProgram({"unshare", "-m", "sh", VQ_PURGE_IN_NAMESPACE, w, scripts + "/prerm",
                         scripts + "/postrm", "640", "0:0"},
                        {});
    if (r.status != 0)
        GTEST_SKIP() << "no private mount namespace here: " << r.err;
    std::ifstream prerm(w + "/prerm");
    int status = -1;
    prerm >> status;
    EXPECT_NE(status, 0) << "a prerm that could not write the list said it did";
    std::ifstream statFile(w + "/stat");
    std::string stat;
    std::getline(statFile, stat);
    EXPECT_EQ(stat, "640 0 0");
    std::ifstream after(w + "/after", std::ios::binary);
    std::stringstream bytes;
    bytes << after.rdbuf();
    EXPECT_EQ(bytes.str(), installed);
    std::ifstream left(w + "/left");
    std::stringstream leftNames;
    leftNames << left.rdbuf();
    EXPECT_EQ(leftNames.str(), "");
}

// Where the postinst started the kernel path's service and it runs, our module leaves the
// preload list an earlier install put it in (the other lines stay byte for byte); a service
// that did not start, or that an upgrade left stopped, leaves the list as it was.
TEST(MaintainerScriptsKernelPath, ARunningServiceTakesTheModuleOutOfThePreloadList) {
    if (geteuid() != 0)
        GTEST_SKIP() << "a /run and an /etc of its own need root";
    const std::string module = VQ_PACKAGE_MODULE;
    const std::string before = "/usr/lib/liba.so\n" + module + "\n/usr/lib/libb.so";
    const struct {
        const char* what;
        std::vector<std::string> args;
        const char* start;
        const char* active;
        std::string after;
    } cases[] = {
        {"a fresh install, the service running",
         {"configure"},
         "0",
         "0",
         "/usr/lib/liba.so\n/usr/lib/libb.so"},
        {"an upgrade, the service restarted",
         {"configure", "1.0.0.0"},
         "0",
         "0",
         "/usr/lib/liba.so\n/usr/lib/libb.so"},
        {"the service did not start", {"configure"}, "1", "3", before},
        {"an upgrade, the service left stopped", {"configure", "1.0.0.0"}, "0", "3", before},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder work;
        const std::string w = work.Path();
        std::ofstream(w + "/before") << before;
        std::ofstream(w + "/start") << c.start;
        std::ofstream(w + "/active") << c.active;
        std::vector<std::string> argv = {"unshare", "-m",
                                         "sh",      VQ_POSTINST_IN_NAMESPACE,
                                         w,         std::string(VQ_PACKAGE_SCRIPTS) + "/postinst"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = RunProgram(argv, {});
        if (r.status == 90 || r.err.find("unshare") != std::string::npos)
            GTEST_SKIP() << "no private mount namespace here: " << r.err;
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::ifstream after(w + "/after", std::ios::binary);
        std::stringstream bytes;
        bytes << after.rdbuf();
        EXPECT_EQ(bytes.str(), c.after);
    }
}

TEST_F(MaintainerScripts, RemoveAndPurgeTakeOurCatalogAway) {
    for (const char* action : {"remove", "purge"}) {
        ASSERT_EQ(RunProgram({"mkdir", "-p", root + "/etc/vaquor"}, {}).status, 0);
        Write("/etc/vaquor/catalog", "catalog\n");
        Write("/etc/vaquor/catalog.lock", "");
        auto r = Script("postrm", action);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(Exists("/etc/vaquor")) << action;
    }
    // A file of someone else's in the folder keeps it; ours go all the same.
    ASSERT_EQ(RunProgram({"mkdir", "-p", root + "/etc/vaquor"}, {}).status, 0);
    Write("/etc/vaquor/catalog", "catalog\n");
    Write("/etc/vaquor/notes", "mine\n");
    ASSERT_EQ(Script("postrm", "purge").status, 0);
    EXPECT_FALSE(Exists("/etc/vaquor/catalog"));
    EXPECT_EQ(Read("/etc/vaquor/notes"), "mine\n");
    // An upgrade leaves the catalog.
    ASSERT_EQ(Script("postrm", "upgrade").status, 0);
    Write("/etc/vaquor/catalog", "catalog\n");
    ASSERT_EQ(Script("postrm", "upgrade").status, 0);
    EXPECT_TRUE(Exists("/etc/vaquor/catalog"));
}

} // namespace
} // namespace vq::test
