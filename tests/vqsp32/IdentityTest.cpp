// Who a program is comes from the kernel, not from what it writes into its records: a real
// program under vqrun that registers its sockets under another program's path gets its own
// application's permissions and limits.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <unistd.h>

#include "ControllerFixture.h"

namespace vq::test {
namespace {

constexpr int kOwnLimit = 1000; // bytes per second

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class Identity : public ControllerFixture {
protected:
    void SetUp() override {
        ControllerFixture::SetUp();
        if (HasFatalFailure())
            return;
        // In a sanitizer build the claiming program carries the sanitizer's runtime, which
        // vqrun's module is loaded ahead of; the module takes none of its functions.
        env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
        // The claimed program may go anywhere without limit; unknown programs too.
        Reg({"add", "\\SOFTWARE\\Vaquor\\Security", "Defact", "--type", "text", "--data", "1"});
        Reg({"add", "\\SOFTWARE\\Vaquor\\Security", "DefPerms", "--type", "binary", "--data",
             "070101"});
        Reg({"add", AppKey(curl), "perms", "--type", "binary", "--data", "070101"});
    }

    // The program's own application: no zone allowed, downloads limited.
    void Restrict(const std::string& exe) {
        Reg({"add", AppKey(exe), "perms", "--type", "binary", "--data", "000101"});
        Reg({"add", AppKey(exe), "LimDL", "--type", "text", "--data", "True"});
        Reg({"add", AppKey(exe), "DLLimit", "--type", "text", "--data", std::to_string(kOwnLimit)});
    }
};

TEST_F(Identity, ClaimingAnotherProgramsPathGetsTheProgramsOwnRights) {
    // The program as built, and a copy that removes its own file before it registers (an
    // upgrade replacing a running program looks the same to the kernel).
    const std::string copy = root.Path() + "/claimer copy";
    ASSERT_EQ(RunProgram({"cp", VQ_CLAIM_PROGRAM, copy}, {}).status, 0);
    struct Case {
        const char* what;
        std::string exe;
        std::vector<std::string> extra;
    };
    const Case cases[] = {{"as built", VQ_CLAIM_PROGRAM, {}}, {"deleted", copy, {"--delete-self"}}};
    for (const Case& c : cases)
        Restrict(c.exe);
    StartController({"--headless"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv{BinDir() + "/vqrun", c.exe, curl};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        const RunResult r = RunProgram(argv, env, 60);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Field(r.out, "known"), "1") << r.out;
        EXPECT_EQ(Field(r.out, "verdict"), "1") << r.out; // curl's rights would allow it
        const int download = std::atoi(Field(r.out, "download").c_str());
        EXPECT_GE(download, 0) << r.out;
        EXPECT_LE(download, kOwnLimit) << r.out;
    }
    EXPECT_FALSE(Exists(copy));
    StopController();
    // The removed program is named as the kernel gives it, without the suffix, and said once.
    const std::string log = ReadText(home + "/vqlg.dat");
    EXPECT_EQ(Count(log, "deleted or replaced since it started: " + copy + "\r"), 1u) << log;
    EXPECT_EQ(Count(log, " (deleted)"), 0u) << log;
    EXPECT_EQ(Count(log, "claimed to be " + curl + " but runs " + copy), 1u) << log;
}

// A controller that can not read /proc (here: an empty one in its own mount namespace) has
// no kernel answer: a claim is filed only under an application that nothing holds yet,
// never under a known one.
TEST_F(Identity, WithoutAKernelAnswerNoKnownApplicationIsClaimed) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's runtime needs the /proc that this controller goes without "
                    "(the plain build runs this test)";
#endif
    const std::string hide = "mount -t tmpfs none /proc && exec \"$0\" \"$@\"";
    if (RunProgram({"unshare", "-m", "sh", "-c", hide, "true"}, {}).status != 0)
        GTEST_SKIP() << "no private mount namespace here (needs root)";
    const std::string fresh = root.Path() + "/fresh-tool";
    ASSERT_EQ(RunProgram({"cp", VQ_CLAIM_PROGRAM, fresh}, {}).status, 0);
    controller =
        std::make_unique<Program>(std::vector<std::string>{"unshare", "-m", "sh", "-c", hide,
                                                           BinDir() + "/vaquor", "--headless"},
                                  env);
    for (int i = 0; i < 6000 && !Exists(runtime + "/netcon"); ++i)
        usleep(10000);
    ASSERT_TRUE(Exists(runtime + "/netcon")) << "the controller did not start";

    struct Case {
        const char* what;
        std::string claimed;
        const char* known;
    };
    for (const Case& c : {Case{"curl, known", curl, "0"}, Case{"a new path", fresh, "1"}}) {
        SCOPED_TRACE(c.what);
        const RunResult r = RunProgram({BinDir() + "/vqrun", VQ_CLAIM_PROGRAM, c.claimed}, env, 60);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Field(r.out, "known"), c.known) << r.out;
    }
    StopController();
    const std::string log = ReadText(home + "/vqlg.dat");
    EXPECT_EQ(Count(log, "claimed to be " + curl +
                             " and its executable can not be read; "
                             "registration refused"),
              1u)
        << log;
}

} // namespace
} // namespace vq::test
