// The Debian package's maintainer scripts, run on a scratch root (DPKG_ROOT): removing the
// package takes our line out of the machine's preload list and our catalog away, and
// nothing else.

#include "Harness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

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
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // Nothing to do: no list, or a list without our line.
    ASSERT_EQ(Script("prerm", "remove").status, 0);
    EXPECT_EQ(Read("/etc/ld.so.preload"), others);
    ASSERT_EQ(RunProgram({"rm", root + "/etc/ld.so.preload"}, {}).status, 0);
    EXPECT_EQ(Script("prerm", "remove").status, 0);
    EXPECT_FALSE(Exists("/etc/ld.so.preload"));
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
