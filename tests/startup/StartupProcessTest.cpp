// The vaquor executable as a process: install, uninstall, the second start, the end by a
// signal, and the headless answers. Every run has private folders, catalog and preload list.

#include "CatalogEnv.h"
#include "ControllerProcess.h"
#include "HttpTestServer.h"
#include "NetConClient.h"
#include "model/Application.h"
#include "model/System.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "provider/LSPInstall.h"
#include "provider/ProtoStack.h"
#include "wire/ProviderProtocol.h"
#include "services/Updater.h"
#include "shell/Settings.h"
#include "startup/StartupCore.h"
#include "startup/StartupInstance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace vq {
namespace {

using test::BinDir;
using test::CatalogEnv;
using test::Child;
using test::kLongMs;
using test::ReadFile;
using test::Ready;
using test::WaitUntil;

// The test's own executable: the controller files a connection's sockets under the program
// that the kernel names for its process.
const std::string kTestApp = [] {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}();

// The address is zeroed and at most size - 1 bytes are copied, so the path always ends in a zero
// byte. On Linux sun_path has 108 bytes: a path of more than 107 characters would be cut, so the
// runtime folder's path has to stay short.
sockaddr_un UnixAddress(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
}

// A stand-in for a running copy: holds the lock and listens on the control endpoint.
class FakeRunningCopy {
public:
    // Without the lock it is a listener that no copy owns.
    explicit FakeRunningCopy(const CatalogEnv& env, bool holdLock = true) {
        // The copy under test may not have run yet, so the runtime folder has to be made before
        // the lock file and the socket can be created in it.
        MakeFolders(env.Runtime());
        lockFd_ = open((env.Runtime() + "/vaquor.lock").c_str(), O_RDWR | O_CREAT, 0600);
        // The lock belongs to the open file description behind lockFd_, so it stays held for as
        // long as that is open and needs no explicit unlock.
        if (holdLock)
            flock(lockFd_, LOCK_EX);
        // SOCK_SEQPACKET keeps message boundaries, so Receive gets a whole request with a single
        // recv and can tell a short one by its size.
        listenFd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        const sockaddr_un addr = UnixAddress(env.Runtime() + "/tfrmMain");
        bind(listenFd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        // From here on connections queue up in the backlog. Tests therefore create this object
        // before the child process and may call Receive later without losing the connection.
        listen(listenFd_, 4);
    }
    ~FakeRunningCopy() {
        close(listenFd_);
        close(lockFd_);
    }
    // Accepts one connection and reads one request; answers 0 after `onRequest` ran.
    std::optional<proto::Request> Receive(const std::function<void()>& onRequest = {}) {
        // Waiting is bounded by kLongMs here and again for the request, so a child that never
        // connects or never writes gives nullopt instead of hanging the test.
        pollfd p{listenFd_, POLLIN, 0};
        if (poll(&p, 1, kLongMs) != 1)
            return std::nullopt;
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        proto::Request request{};
        pollfd q{fd, POLLIN, 0};
        const bool got =
            poll(&q, 1, kLongMs) == 1 && recv(fd, &request, sizeof request, 0) == sizeof request;
        // Called before the answer goes out, so a callback can look at the catalog as it is when
        // the request has arrived and is still unanswered.
        if (got && onRequest)
            onRequest();
        const int32_t answer = 0;
        // An answer is sent even when no full request came. MSG_NOSIGNAL keeps a peer that has
        // already closed from ending the test process with SIGPIPE.
        send(fd, &answer, sizeof answer, MSG_NOSIGNAL);
        close(fd);
        return got ? std::optional(request) : std::nullopt;
    }
    // Looks without waiting or accepting. A false result means something only after the child has
    // ended; before that, the connection might just not have been made yet.
    bool ConnectionWaiting() {
        pollfd p{listenFd_, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }

private:
    int lockFd_ = -1;
    int listenFd_ = -1;
};

class StartupProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test tries to start an
        // executable from an empty path.
        ASSERT_FALSE(BinDir().empty()) << "VAQUOR_BIN_DIR is not set";
        log_ = env_.Root() + "/output.log";
    }
    std::string Output() const { return ReadFile(log_); }

    // Calls without a location, such as IsProviderInstalled(), look in this process at the same
    // private catalog and list that the child processes use.
    CatalogEnv env_;
    std::string log_;
};

TEST_F(StartupProcess, InstallRegistersTheProviderAndUninstallTakesItOut) {
    Child install({"install"}, log_);
    ASSERT_EQ(install.Wait(), 0) << Output();
    EXPECT_TRUE(IsProviderInstalled());
    const std::string module = BinDir() + "/libvqsp32.so";
    EXPECT_EQ(ReadFile(env_.Where.PreloadList), module + "\n");
    std::string chainModule;
    ASSERT_EQ(CatalogGetProviderPath(ChainGuid, chainModule), 0);
    EXPECT_EQ(chainModule, module);
    EXPECT_EQ(ReadSetting("general", "path", ""), BinDir() + "/");
    EXPECT_EQ(ReadSetting("", "version", ""), VAQUOR_VERSION_TEXT);
    EXPECT_TRUE(test::FileExists(env_.Config() + "/autostart/vaquor.desktop"));

    std::remove(log_.c_str());
    Child uninstall({"uninstall"}, log_);
    ASSERT_EQ(uninstall.Wait(), 0) << Output();
    // Each thing it took out, in the order taken.
    EXPECT_EQ(Output(), "Removed the autostart entry " + env_.Config() +
                            "/autostart/vaquor.desktop\nRemoved the provider entries from " +
                            env_.Where.Catalog + "\nRemoved " + module + " from " +
                            env_.Where.PreloadList + "\n");
    EXPECT_FALSE(IsProviderInstalled());
    TProtoStack stack;
    EXPECT_EQ(stack.IndexOfGuid(LayeredGuid), -1);
    EXPECT_EQ(stack.IndexOfGuid(ChainGuid), -1);
    EXPECT_EQ(ReadFile(env_.Where.PreloadList), "");
    EXPECT_FALSE(test::FileExists(env_.Config() + "/autostart/vaquor.desktop"));

    // Nothing left: nothing said.
    std::remove(log_.c_str());
    ASSERT_EQ(Child({"uninstall"}, log_).Wait(), 0) << Output();
    EXPECT_EQ(Output(), "");
}

TEST_F(StartupProcess, InstallFailureEndsWithTheReasonAndAnErrorCode) {
    test::WriteFile(env_.Where.Catalog, "damaged\n");
    Child install({"install"}, log_);
    EXPECT_EQ(install.Wait(), 1);
    EXPECT_NE(Output().find(env_.Where.Catalog), std::string::npos) << Output();
}

// With the catalog lost or damaged, uninstall still takes our module's line out (and says
// so), and leaves every other line.
TEST_F(StartupProcess, UninstallWithoutAUsableCatalogRemovesOnlyOurPreloadLine) {
    const std::string ours = BinDir() + "/libvqsp32.so";
    // Of four lines two must stay. The `.old` line begins with our path, so lines have to be
    // compared whole; the module under /opt has our file name in another folder and is taken out
    // as well.
    const std::string others = "/usr/lib/libother.so\n" + ours + ".old\n";
    for (const char* catalog : {"", "damaged\n"}) {
        // A text is written as the catalog, while an empty one means that the file is deleted.
        if (*catalog)
            test::WriteFile(env_.Where.Catalog, catalog);
        else
            unlink(env_.Where.Catalog.c_str());
        // Without old output the searches below can match only what this round's run has said.
        unlink(log_.c_str());
        test::WriteFile(env_.Where.PreloadList, "/usr/lib/libother.so\n" + ours + "\n" + ours +
                                                    ".old\n/opt/vq/libvqsp32.so\n");
        Child uninstall({"uninstall"}, log_);
        ASSERT_EQ(uninstall.Wait(), 0) << Output();
        EXPECT_EQ(ReadFile(env_.Where.PreloadList), others);
        EXPECT_NE(Output().find("Removed " + ours + " from " + env_.Where.PreloadList),
                  std::string::npos)
            << Output();
        EXPECT_NE(Output().find("Removed /opt/vq/libvqsp32.so from"), std::string::npos);
        // Only a catalog that exists and is damaged has to be reported, and it must be left as it
        // was.
        if (*catalog) {
            EXPECT_NE(Output().find("can not be read"), std::string::npos) << Output();
            EXPECT_EQ(ReadFile(env_.Where.Catalog), catalog);
        }
    }
}

// A build tree's vaquor refuses to register its module in the machine's (or the session's)
// own preload list, before it changes anything. The catalog is damaged, so nothing could
// be written even if the refusal failed.
TEST_F(StartupProcess, InstallFromTheBuildTreeIntoTheSystemListIsRefusedBeforeAnyChange) {
    test::WriteFile(env_.Where.Catalog, "damaged\n");
    const std::string system = CatalogLocation::SystemPreloadList();
    // The child inherits the environment of this process, so the variable is changed before the
    // start. It is set back before the first check, so the rest of the test and its helpers use
    // the private list again.
    setenv("VAQUOR_PRELOAD_LIST", system.c_str(), 1);
    Child install({"install"}, log_);
    const int status = install.Wait();
    setenv("VAQUOR_PRELOAD_LIST", env_.Where.PreloadList.c_str(), 1);
    EXPECT_EQ(status, 1);
    EXPECT_NE(Output().find("build tree"), std::string::npos) << Output();
    EXPECT_NE(Output().find("make install"), std::string::npos) << Output();
    // No autostart entry shows that the refusal came before the other steps of an install, not
    // just before the catalog was written.
    EXPECT_FALSE(test::FileExists(env_.Config() + "/autostart/vaquor.desktop"));
    EXPECT_EQ(ReadFile(env_.Where.Catalog), "damaged\n");
}

// The fake holds the lock, so the new process has to pass its request on and end with 0. Neither
// registry nor catalog may come into being, as both belong to the copy that is running.
TEST_F(StartupProcess, SecondStartWithoutArgumentActivatesTheRunningCopyAndTouchesNothing) {
    FakeRunningCopy first(env_);
    Child second({}, log_);
    const auto request = first.Receive();
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->message, proto::UM_ACTIVATE_INSTANCE);
    EXPECT_EQ(request->wParam, 0);
    EXPECT_EQ(request->lParam, 0);
    EXPECT_EQ(second.Wait(), 0) << Output();
    EXPECT_FALSE(test::FileExists(env_.Home() + "registry.db"));
    EXPECT_FALSE(test::FileExists(env_.Where.Catalog));
}

// The same with a real first copy: the second ends with success although it never took over, and
// the first must survive the request.
TEST_F(StartupProcess, SecondStartLeavesExactlyOneCopyRunning) {
    Child first({"--headless"}, log_);
    ASSERT_TRUE(Ready(env_, first)) << Output();
    Child second({}, log_);
    EXPECT_EQ(second.Wait(), 0) << Output();
    EXPECT_TRUE(first.Running());
    kill(first.Pid(), SIGTERM);
    EXPECT_EQ(first.Wait(), 0) << Output();
}

TEST_F(StartupProcess, UninstallTellsTheRunningCopyToQuitOnlyAfterTheEntriesAreGone) {
    InstallProviderEntries();
    ASSERT_TRUE(IsProviderInstalled());
    FakeRunningCopy first(env_);
    Child uninstall({"uninstall"}, log_);
    bool entriesGone = false;
    // Reads a new snapshot while the uninstall's request is still unanswered. Had the quit message
    // been sent before the removal, the entries could still be found here.
    const auto request = first.Receive([&] {
        TProtoStack stack;
        entriesGone = stack.IndexOfGuid(LayeredGuid) < 0 && stack.IndexOfGuid(ChainGuid) < 0;
    });
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->message, proto::UM_SHUTDOWN_INSTANCE);
    EXPECT_TRUE(entriesGone);
    EXPECT_EQ(uninstall.Wait(), 0) << Output();
}

TEST_F(StartupProcess, UninstallWithNoCopyRunningSendsNoMessage) {
    // The endpoint accepts connections but nobody holds the lock. Uninstall has to judge by the
    // lock whether a copy runs, not by a socket that happens to answer.
    FakeRunningCopy listener(env_, false);
    Child uninstall({"uninstall"}, log_);
    EXPECT_EQ(uninstall.Wait(), 0) << Output();
    EXPECT_FALSE(listener.ConnectionWaiting());
}

TEST_F(StartupProcess, UninstallMakesARunningCopyQuit) {
    Child running({"--headless"}, log_);
    ASSERT_TRUE(Ready(env_, running)) << Output();
    EXPECT_TRUE(IsProviderInstalled()); // repaired at its start
    Child uninstall({"uninstall"}, log_);
    EXPECT_EQ(uninstall.Wait(), 0) << Output();
    // No signal is sent in this test, so the uninstall's message is what ends the running copy.
    EXPECT_EQ(running.Wait(), 0) << Output();
    EXPECT_FALSE(IsProviderInstalled());
}

// A first start registers the module without a word of repair, and the next start says
// nothing; a catalog that says installed while its preload line is gone is repaired with
// the repair texts, on standard error and in the log.
TEST_F(StartupProcess, FirstStartRegistersQuietlyAndOnlyARealRepairTellsWhy) {
    const std::string module = BinDir() + "/libvqsp32.so";
    struct Case {
        const char* what;
        std::function<void()> before;
        bool registered; // said that the module is registered
        bool repaired;   // the repair texts
    } cases[] = {
        {"fresh data folder, no catalog", [] {}, true, false},
        {"second start", [] {}, false, false},
        {"preload line gone", [&] { test::WriteFile(env_.Where.PreloadList, ""); }, false, true},
        {"after an uninstall", [&] { ASSERT_EQ(Child({"uninstall"}, log_).Wait(), 0) << Output(); },
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.before();
        std::remove(log_.c_str());
        std::remove((env_.Home() + "vqlg.dat").c_str());
        Child run({"--headless"}, log_);
        ASSERT_TRUE(Ready(env_, run)) << Output();
        // The check is over once the control endpoint serves.
        EXPECT_TRUE(IsProviderInstalled());
        EXPECT_EQ(ReadFile(env_.Where.PreloadList), module + "\n");
        kill(run.Pid(), SIGTERM);
        ASSERT_EQ(run.Wait(), 0) << Output();
        const std::string output = Output();
        const std::string log = ReadFile(env_.Home() + "vqlg.dat");
        EXPECT_EQ(output.find("vaquor: the provider module of this build tree is registered in " +
                              env_.Where.PreloadList +
                              " only; programs started through vqrun are managed") !=
                      std::string::npos,
                  c.registered)
            << output;
        for (const char* text : {"VQ will now fix network settings", "Setttings are now restored"})
            EXPECT_EQ(output.find(text) != std::string::npos, c.repaired) << text << "\n" << output;
        EXPECT_EQ(log.find("VQ system module is not loaded") != std::string::npos, c.repaired)
            << log;
    }
}

// Opens a socket of the test application in the running copy and reports traffic.
void ReportTraffic(test::NetConClient& client, int32_t socketId, uint32_t bytes) {
    // The order matters: the socket has to be announced under its id before traffic can be counted
    // for it, and both calls must use the same id.
    ASSERT_TRUE(client.Connect(kLongMs));
    const int32_t id = test::OwnSocketId(socketId);
    ASSERT_TRUE(client.SocketOpened(1, proto::StateNew, id, getpid(), kTestApp));
    ASSERT_TRUE(client.Traffic(1, id, proto::DirUpload, bytes));
}

std::string ApplicationKey() {
    return std::string(kApplicationsKey) + "\\" + TxoCApplication::KeyName(kTestApp);
}

TEST_F(StartupProcess, TerminatingSignalsSaveTheRecordsAndReleaseTheLock) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        // Removes the record left by the previous signal's round. Otherwise an old total could
        // pass for a saved one, or be added to.
        Registry().DeleteKey(ApplicationKey());
        Child run({"--headless"}, log_);
        ASSERT_TRUE(Ready(env_, run)) << Output();
        test::NetConClient client(env_.Runtime());
        ReportTraffic(client, 77, 100 * 1024);
        kill(run.Pid(), sig);
        EXPECT_EQ(run.Wait(), 0) << Output();

        // Opened only after the child has ended, so it shows what the run saved on its way out.
        // The 100 * 1024 bytes reported come back as 100.
        Registry reg;
        ASSERT_TRUE(reg.OpenKey(ApplicationKey(), false));
        EXPECT_EQ(reg.ReadString("tUL"), "100"); // stored in kB
        // Can be acquired only if the ended run has let go of it. It is local to the round because
        // the next child needs the lock for itself.
        TxoInstanceLock lock;
        EXPECT_TRUE(lock.Acquire());
        EXPECT_TRUE(lock.Held());
    }
}

// An automatic update check, or a bandwidth test, against a server that sends one byte
// every half second, for hours: SIGTERM still ends the run at once.
TEST_F(StartupProcess, SigtermEndsTheRunAtOnceWhateverTalksToADrippingServer) {
    struct Case {
        const char* what;
        std::function<void(const std::string& address)> arrange;
    } cases[] = {
        {"update check",
         [](const std::string& address) {
             WriteSetting("general", kUpdateServerSetting, address);
             WriteSetting("general", "uncheck", Clock::Now() - 1); // due at once
             WriteSetting("general", "auto_update", true);
         }},
        {"bandwidth test",
         [](const std::string& address) {
             WriteSetting("general", "auto_update", false);
             for (int i = 1; i <= 6; ++i)
                 WriteSetting("", "BWTestAddress" + std::to_string(i), address);
             Registry system; // never tested: due at once
             ASSERT_TRUE(system.OpenKey(kSystemKey, true));
             system.WriteInteger("PIOEN", 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::HttpTestServer server;
        ASSERT_TRUE(server.Start());
        test::HttpReply drip;
        drip.failure = test::HttpReply::Failure::Drip;
        drip.streamBytes = 1 << 20;
        server.SetDefaultReply(drip);
        c.arrange(server.Url("/drip"));
        Child run({"--headless"}, log_);
        ASSERT_TRUE(Ready(env_, run)) << Output();
        // It talks to the server once a request has arrived; the answer's head still drips.
        ASSERT_TRUE(server.WaitForRequests(1, std::chrono::milliseconds(kLongMs)));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ASSERT_GE(server.OpenConnections(), 1);
        const auto start = std::chrono::steady_clock::now();
        kill(run.Pid(), SIGTERM);
        const int code = run.Wait(5000);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        EXPECT_EQ(code, 0) << Output();
        std::printf("SIGTERM during a dripping %s: ended after %lld ms\n", c.what,
                    static_cast<long long>(took.count()));
        // The connections went with it.
        EXPECT_TRUE(server.WaitForIdle(std::chrono::milliseconds(kLongMs)));
    }
}

// A destination on the public internet. Port and address are both in network byte order, the port
// through htons and the address as inet_pton writes it.
proto::SockAddrIn Internet() {
    proto::SockAddrIn a{};
    a.family = AF_INET;
    a.port = htons(80);
    inet_pton(AF_INET, "93.184.216.34", &a.address);
    return a;
}

TEST_F(StartupProcess, HeadlessGivesUnknownApplicationsTheDefaultsOrRefusesThem) {
    struct Case {
        const char* what;
        bool defaults;
        int32_t verdict; // 0 allowed, 1 refused
    };
    for (const Case& c :
         {Case{"no defaults: refused", false, 1}, Case{"factory defaults: allowed", true, 0}}) {
        SCOPED_TRACE(c.what);
        Registry().DeleteKey(ApplicationKey());
        // Written before the start so that the run finds it. With 0 an unknown application is
        // refused (verdict 1), with 1 it gets the defaults and is allowed (verdict 0).
        WriteSetting("Security", "Defact", c.defaults ? 1 : 0);
        Child run({"--headless"}, log_);
        ASSERT_TRUE(Ready(env_, run)) << Output();
        test::NetConClient client(env_.Runtime());
        ASSERT_TRUE(client.Connect(kLongMs));
        const int32_t id = test::OwnSocketId(5);
        ASSERT_TRUE(client.SocketOpened(1, proto::StateNew, id, getpid(), kTestApp));
        EXPECT_EQ(client.PermissionQuery(1, id, Internet(), proto::StateOutgoing), c.verdict);
        kill(run.Pid(), SIGTERM);
        ASSERT_EQ(run.Wait(), 0) << Output();
        // Either way the application stays undecided: no permissions are stored for it.
        Registry reg;
        ASSERT_TRUE(reg.OpenKey(ApplicationKey(), false));
        EXPECT_FALSE(reg.ValueExists("perms"));
    }
}

// Unsets the variables for this test and sets them back afterwards.
class WithoutVariables {
public:
    // names_ and saved_ run in parallel by index. The values are copied into strings because a
    // pointer from getenv need not stay valid once the environment changes. nullopt marks a
    // variable that was not set, which is different from one set to an empty text.
    explicit WithoutVariables(std::vector<std::string> names) : names_(std::move(names)) {
        for (const std::string& name : names_) {
            const char* value = std::getenv(name.c_str());
            saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(name.c_str());
        }
    }
    // Runs on every way out of the test, including a failed ASSERT. Variables that were not set
    // before stay unset.
    ~WithoutVariables() {
        for (size_t i = 0; i < names_.size(); ++i)
            if (saved_[i])
                setenv(names_[i].c_str(), saved_[i]->c_str(), 1);
    }

private:
    std::vector<std::string> names_;
    std::vector<std::optional<std::string>> saved_;
};

// Starts vaquor without an argument on the offscreen platform, waits until its event loop
// answers (so the settings are loaded), and ends it with SIGTERM.
void StartAndTerminate(const CatalogEnv& env, const std::string& log) {
    // Stays set in this process after the function returns, so a later test that needs a start
    // without a display has to unset it.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    Child run({}, log);
    test::NetConClient client(env.Runtime());
    ASSERT_TRUE(client.Connect(kLongMs)) << ReadFile(log);
    ASSERT_EQ(client.Send(proto::WM_QUERYENDSESSION, 0, 0), 1) << ReadFile(log);
    kill(run.Pid(), SIGTERM);
    ASSERT_EQ(run.Wait(), 0) << ReadFile(log);
}

// A new user's first start with windows, once `vaquor install` has registered the
// provider: the shipped schemes reach the data folder, the chosen one loads, and the run
// ends without a single line in the error log. (A build without windows runs the same
// start without them.)
TEST_F(StartupProcess, FirstWindowedStartCopiesTheSchemesAndLogsNoError) {
    // Without this the start would find the provider missing, repair it and write that to
    // vqlg.dat, and the last check would fail.
    ASSERT_EQ(Child({"install"}, log_).Wait(), 0) << Output();
    // A missing config folder is what makes this a first start, so the install must not have
    // created it.
    ASSERT_FALSE(test::FileExists(env_.Home() + "config"));
    // An ASSERT inside the helper returns only from the helper; this wrapper makes its failure end
    // the test too.
    ASSERT_NO_FATAL_FAILURE(StartAndTerminate(env_, log_));

    for (const char* scheme : {"default.ncs", "light.ncs"}) {
        const std::string shipped = ReadFile(BinDir() + "/config/" + scheme);
        // Guards the comparison below: two files that both read as empty would be equal and prove
        // nothing.
        EXPECT_FALSE(shipped.empty()) << scheme << " is not shipped beside the program";
        EXPECT_EQ(ReadFile(env_.Home() + "config/" + scheme), shipped) << scheme;
    }
    EXPECT_FALSE(test::FileExists(env_.Home() + "vqlg.dat")) << ReadFile(env_.Home() + "vqlg.dat");
}

TEST_F(StartupProcess, DamagedSchemeIsLoggedAndKeptWhileTheStartGoesOn) {
    ASSERT_EQ(Child({"install"}, log_).Wait(), 0) << Output();
    const std::string damaged = "bg=-1\r\n";
    // Writing this one file also creates the config folder, so the start no longer counts as the
    // first and light.ncs is not copied.
    test::WriteFile(env_.Home() + "config/default.ncs", damaged);
    ASSERT_NO_FATAL_FAILURE(StartAndTerminate(env_, log_));

    EXPECT_EQ(ReadFile(env_.Home() + "config/default.ncs"), damaged); // the user's, not replaced
    EXPECT_FALSE(test::FileExists(env_.Home() + "config/light.ncs")); // not a first run
#if VQ_TEST_WINDOWS
    const std::string log = ReadFile(env_.Home() + "vqlg.dat");
    EXPECT_NE(log.find("vq: Error: load settings"), std::string::npos) << log;
#endif
}

TEST_F(StartupProcess, WithoutADisplayTheWindowedStartNamesHeadlessAndEnds) {
#if !VQ_TEST_WINDOWS
    GTEST_SKIP() << "built without windows: vaquor always runs the controller alone";
#endif
    // QT_QPA_PLATFORM is among them because StartAndTerminate leaves it at offscreen, with which
    // Qt would start without any display.
    WithoutVariables noDisplay({"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "QT_QPA_PLATFORM"});
    Child run({}, log_);
    EXPECT_EQ(run.Wait(), 1);
    const std::string output = Output();
    // The whole output has to be one line that begins with the program's name: one newline in all,
    // and rfind limited to position 0 serves as a test for the prefix.
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
    EXPECT_EQ(output.rfind("vaquor: ", 0), 0u) << output;
    EXPECT_NE(output.find("--headless"), std::string::npos) << output;
    // It ended before touching the data folder.
    EXPECT_FALSE(test::FileExists(env_.Home() + "registry.db"));
    EXPECT_FALSE(test::FileExists(env_.Home() + "vqlg.dat"));
}

} // namespace
} // namespace vq
