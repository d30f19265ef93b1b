// vaquor-kpathd itself, where it must refuse before it loads anything: without root,
// outside the cgroup v2 hierarchy, with a bad option. One line that says why, and an exit
// code that is not 0.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Outcome {
    int status = -1;
    std::string text; // standard error and output
};

Outcome RunService(const std::string& prefix, const std::string& args) {
    const char* bin = std::getenv("VAQUOR_BIN_DIR");
    const std::string command =
        prefix + " " + (bin ? bin : ".") + "/vaquor-kpathd " + args + " 2>&1";
    Outcome o;
    FILE* out = popen(command.c_str(), "r");
    if (!out)
        return o;
    std::array<char, 512> buf;
    while (std::fgets(buf.data(), buf.size(), out))
        o.text += buf.data();
    const int status = pclose(out);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
}

int Lines(const std::string& text) {
    int n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

TEST(Program, RefusesInOneLineBeforeLoadingAnything) {
    struct Case {
        const char* what;
        std::string prefix;
        std::string args;
        const char* says;
    };
    std::vector<Case> cases = {
        {"a cgroup outside the hierarchy", "", "--cgroup /tmp", "/tmp"},
        {"a hold time of none", "", "--cgroup /tmp --hold 0", "--hold"},
    };
    if (geteuid() == 0)
        cases.push_back({"another user", "setpriv --reuid 65534 --regid 65534 --clear-groups",
                         "--cgroup /tmp", "root"});
    else
        cases.front().says = "root"; // refused for that first
    for (const Case& c : cases) {
        const Outcome o = RunService(c.prefix, c.args);
        EXPECT_EQ(o.status, 1) << c.what << ": " << o.text;
        EXPECT_EQ(Lines(o.text), 1) << c.what << ": " << o.text;
        EXPECT_NE(o.text.find(c.says), std::string::npos) << c.what << ": " << o.text;
        EXPECT_EQ(o.text.rfind("vaquor-kpathd: ", 0), 0u) << c.what << ": " << o.text;
    }
    EXPECT_EQ(RunService("", "--no-such-option").status, 2);
}

} // namespace
