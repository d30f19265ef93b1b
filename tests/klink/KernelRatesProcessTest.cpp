// The headless controller as a process, served by a fake kernel path service: a limit set
// with vqreg reaches the service as the socket's new rate within 200 ms of vqreg's end (the
// settings watcher's look, the reload, and the next round of rates).

#include "CatalogEnv.h"
#include "ControllerProcess.h"
#include "FakeKpathService.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vq {
namespace {

using Steady = std::chrono::steady_clock;

int Vqreg(const std::vector<std::string>& args) {
    std::vector<std::string> all{test::BinDir() + "/vqreg"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(KernelRatesProcess, ALimitSetWithVqregReachesTheServiceWithin200Ms) {
    ASSERT_FALSE(test::BinDir().empty()) << "VAQUOR_BIN_DIR is not set";
    test::CatalogEnv env;
    test::ScopedEnv vars;
    const std::string endpoint = env.Root() + "/kpath";
    const std::string log = env.Root() + "/output.log";
    vars.Set(kp::kEndpointVariable, endpoint);
    // A program the user decided on before: its record is the one vqreg changes.
    const std::string path = "/usr/bin/kvqreg";
    const std::string key = "\\SOFTWARE\\Vaquor\\Applications\\" + path;
    ASSERT_EQ(Vqreg({"add", key, "perms", "--type", "binary", "--data", "070101"}), 0);
    test::FakeKpathService service(endpoint);
    test::Child run({"--headless"}, log);
    ASSERT_TRUE(service.Accept(test::kLongMs)) << test::ReadFile(log);
    ASSERT_TRUE(service.Welcome(getuid())) << test::ReadFile(log);
    ASSERT_TRUE(service.Send(kp::KP_PROCESS, test::ProcessRecord(getpid(), path)));
    ASSERT_TRUE(
        service.Send(kp::KP_SOCKET, test::SocketRecord(5, getpid(), kp::StateOutgoing,
                                                       test::Ipv4Endpoint("198.51.100.5", 443))));
    // (An address outside this machine's networks, which the factory settings exclude.)
    // The socket moves, so it asks for its part whenever its grant ends.
    uint64_t received = 0;
    uint32_t download = kp::kNoRate;
    auto counted = Steady::now();
    const auto play = [&](int ms, const std::function<bool()>& done) {
        const auto until = Steady::now() + std::chrono::milliseconds(ms);
        while (Steady::now() < until) {
            if (auto p = service.Receive(5); p && p->Type == kp::KP_RATES)
                for (uint32_t i = 0; i < p->Count; ++i)
                    if (p->Record<kp::Rate>(i).Cookie == 5)
                        download = p->Record<kp::Rate>(i).Download;
            if (done && done())
                return true;
            if (Steady::now() - counted >= std::chrono::milliseconds(250)) {
                counted = Steady::now();
                received += download == kp::kNoRate ? 100000 : download / 4;
                service.Send(kp::KP_COUNTS, kp::Count{5, 0, received});
            }
        }
        return false;
    };
    play(1000, {});
    ASSERT_EQ(download, kp::kNoRate) << "no limit yet";

    for (const int limit : {60000, 30000}) {
        SCOPED_TRACE(limit);
        ASSERT_EQ(Vqreg({"add", key, "LimDL", "--type", "text", "--data", "True"}), 0);
        ASSERT_EQ(Vqreg({"add", key, "DLLimit", "--type", "text", "--data", std::to_string(limit)}),
                  0);
        const auto written = Steady::now();
        const bool reached = play(3000, [&] { return download <= static_cast<uint32_t>(limit); });
        const double ms =
            std::chrono::duration<double, std::milli>(Steady::now() - written).count();
        ASSERT_TRUE(reached) << "the rate is still " << download << ": " << test::ReadFile(log)
                             << test::ReadFile(env.Home() + "vqlg.dat");
        std::printf("vqreg's limit of %d reached the service after %.0f ms\n", limit, ms);
        EXPECT_LT(ms, 200);
        play(1500, {});
        EXPECT_NEAR(download, limit, limit / 50.0);
    }
    kill(run.Pid(), SIGTERM);
    EXPECT_EQ(run.Wait(), 0) << test::ReadFile(log);
}

} // namespace
} // namespace vq
