// Instances: the caption and pruning the instances of ended processes.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTimer>

#include "ModelFixture.h"
#include "model/ProcessProbe.h"

// Checks instance nodes against real processes: a spawned child stands for a process that ends on
// demand, the test program's own pid for one that keeps running. The fixture attaches instances to
// an application, and the tests then prune directly or let the application's timer do it. A child
// must be killed and reaped before its instance can count as ended. The caption test uses made-up
// window lookups and the manual clock instead.
extern char** environ;

namespace vq::test {
namespace {

class InstanceTest : public ModelTest {
public:
    // The window lookup can hold lambdas that refer to a finished test's locals, so it is cleared
    // here. Children still listed are killed and reaped, even when a test stopped early.
    ~InstanceTest() override {
        SetWindowLookup(nullptr, nullptr);
        for (pid_t pid : children) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // A child process that lives until it is killed.
    pid_t StartSleeper() {
        char sleepName[] = "sleep";
        char seconds[] = "60";
        char* argv[] = {sleepName, seconds, nullptr};
        pid_t pid = 0;
        EXPECT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
        children.push_back(pid);
        return pid;
    }
    // Without waitpid the killed child would stay a zombie and its pid would still exist. It
    // leaves the list so that the destructor cannot signal a pid that may since have been reused.
    void End(pid_t pid) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        std::erase(children, pid);
    }
    TxoCInstance* Running(TxoCApplication* app, int32_t pid) {
        auto* inst = new TxoCInstance(app, &link);
        inst->SetProcessId(pid);
        return inst;
    }
    std::vector<pid_t> children;
};

TEST_F(InstanceTest, ProcessesWithoutWindowsKeepTheirInstanceWhileTheyRun) {
    TxoCApplication* app = App("/usr/bin/sleep");
    const pid_t sleeper = StartSleeper();
    TxoCInstance* ended = Running(app, sleeper);
    Socket(ended, 41);
    TxoCInstance* self = Running(app, getpid());
    Socket(self, 42);
    EXPECT_EQ(self->MainWindow, 0u);

    app->PruneInstances();
    EXPECT_EQ(app->ChildCount(), 2);

    std::vector<TxoNetNode*> removed;
    link.OnNodeRemoved = [&](TxoNetNode* n) { removed.push_back(n); };
    End(sleeper);
    app->PruneInstances();
    EXPECT_EQ(app->Children, std::vector<TxoNetNode*>{self});
    EXPECT_EQ(removed.size(), 2u); // its socket, then the instance
    EXPECT_EQ(removed.back(), ended);
    EXPECT_EQ(System().FindSocket(41), nullptr);
    EXPECT_NE(System().FindSocket(42), nullptr);
}

TEST_F(InstanceTest, AReusedProcessIdIsAnotherProcess) {
    TxoCApplication* app = App("/usr/bin/sleep");
    // The pid is that of the running test program, so an ended result comes from the altered field
    // and not from an exit. 0x7FFFFFF0 lies above the highest pid Linux hands out, 4194304.
    struct {
        const char* name;
        std::function<void(TxoCInstance*)> change;
        bool ended;
    } const cases[] = {
        {"same process", [](TxoCInstance*) {}, false},
        {"other start time", [](TxoCInstance* i) { ++i->ProcessStartTime; }, true},
        {"other executable", [](TxoCInstance* i) { i->ProcessExe = "/usr/bin/other"; }, true},
        {"no such process", [](TxoCInstance* i) { i->ProcessId = 0x7FFFFFF0; }, true},
        {"nonsense id", [](TxoCInstance* i) { i->ProcessId = -4; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TxoCInstance* inst = Running(app, getpid());
        EXPECT_FALSE(inst->ProcessExe.empty());
        EXPECT_NE(inst->ProcessStartTime, 0u);
        c.change(inst);
        EXPECT_EQ(inst->ProcessEnded(), c.ended);
        delete inst;
    }
}

TEST_F(InstanceTest, TheApplicationTimerPrunesWithinAboutASecond) {
    TxoCApplication* app = App("/usr/bin/sleep");
    ASSERT_NE(app->InstanceTimer, nullptr);
    EXPECT_EQ(app->InstanceTimer->interval(), 1000);
    const pid_t sleeper = StartSleeper();
    Running(app, sleeper);
    End(sleeper);
    // The Qt timer runs on real time, not on the manual clock, and fires only because WaitFor runs
    // an event loop.
    EXPECT_TRUE(WaitFor([&] { return app->ChildCount() == 0; }));
}

TEST_F(InstanceTest, CaptionIsTheWindowTitleOrTheProcessId) {
    TxoCApplication* app = App("/usr/bin/editor");
    TxoCInstance* plain = Running(app, 4242);
    EXPECT_EQ(plain->Caption(), "4242");

    std::string title = "Notes - Editor \t ";
    // Set before the instance gets pid 77, whose window is checked straight afterwards. The title
    // is captured by reference, so later assignments change what the lookup returns.
    SetWindowLookup([](int32_t pid) { return pid == 77 ? uint64_t{0x3a00007} : 0; },
                    [&](uint64_t window) { return window == 0x3a00007 ? title : ""; });
    TxoCInstance* windowed = Running(app, 77);
    EXPECT_EQ(windowed->MainWindow, 0x3a00007u);
    EXPECT_EQ(windowed->Caption(), "Notes - Editor");
    title = "Other";
    Clock::Advance(2000);
    EXPECT_EQ(windowed->Caption(), "Notes - Editor"); // refreshed at most every 2 s
    Clock::Advance(1);
    EXPECT_EQ(windowed->Caption(), "Other");
    // A title of blanks trims to nothing, so the caption falls back to the pid.
    title = "   ";
    Clock::Advance(2001);
    EXPECT_EQ(windowed->Caption(), "77");
}

} // namespace
} // namespace vq::test
