// The headless controller as a process against what its surroundings may do to it: files
// that are no files, a second copy on the same data, a permissive umask, descriptors
// running out, more connections than it serves, and a full data disk.

#include "CatalogEnv.h"
#include "ControllerProcess.h"
#include "NetConClient.h"
#include "platform/Paths.h"
#include "provider/LSPInstall.h"
#include "provider/NetConEndpoint.h"
#include "shell/Settings.h"
#include "wire/ProviderProtocol.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vq {
namespace {

using test::CatalogEnv;
using test::Child;
using test::OwnSocketId;
using test::ReadFile;
using test::Ready;

class ControllerRobustness : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(test::BinDir().empty()) << "VAQUOR_BIN_DIR is not set";
        log_ = env_.Root() + "/output.log";
    }
    std::string Output() const { return ReadFile(log_); }
    // An executable of its own for each new application.
    std::string App(int i) {
        const std::string path = env_.Root() + "/apps/tool" + std::to_string(i);
        test::WriteFile(path, "#!/bin/sh\n");
        return path;
    }
    // Registers socket `slot` of this process as one of application `app`, with traffic.
    void Register(test::NetConClient& client, int32_t slot, const std::string& app) {
        ASSERT_EQ(client.SocketOpened(1, proto::StateNew, OwnSocketId(slot), getpid(), app), 0);
        ASSERT_EQ(client.Traffic(2, OwnSocketId(slot), proto::DirUpload, 8192), 0);
    }
    // A registration whose preload line is gone: the next start repairs it and says why in
    // the error log, so that the log is written.
    void BreakRegistration() {
        RemoveProviderEntries();
        InstallProviderEntries();
        test::WriteFile(env_.Where.PreloadList, "");
    }
    // Ends the child with SIGTERM; its exit code.
    static int Stop(Child& child) {
        kill(child.Pid(), SIGTERM);
        return child.Wait();
    }

    CatalogEnv env_;
    std::string log_;
};

// Whatever stands under the name of a file read at start-up, start-up goes on (saying
// what it did) and SIGTERM ends the run: the program's own files are replaced or set aside
// and started anew, the registry (SQLite's) is refused with the reason. A catalog that can
// not be read ends the run at once with the reason, as a damaged one does.
TEST_F(ControllerRobustness, FilesThatAreNoFilesNeitherHangNorCrashStartUp) {
    struct Case {
        const char* what;
        std::string path;
        bool folder;
        const char* said; // after the path
    };
    const std::vector<Case> cases = {
        {"error log FIFO", env_.Home() + "vqlg.dat", false,
         " is a FIFO: replaced by a file of its own"},
        {"event log FIFO", env_.Home() + "events.log", false, " is a FIFO: set aside as "},
        {"event log folder", env_.Home() + "events.log", true, " is a folder: set aside as "},
        {"registry FIFO", env_.Home() + "registry.db", false, ": not a regular file"},
        {"registry journal FIFO", env_.Home() + "registry.db-wal", false, ": not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(env_.Home());
        std::filesystem::remove_all(c.path);
        std::remove(log_.c_str());
        ASSERT_TRUE(MakeFolders(c.path.substr(0, c.path.rfind('/'))));
        ASSERT_EQ(c.folder ? mkdir(c.path.c_str(), 0700) : mkfifo(c.path.c_str(), 0600), 0);
        BreakRegistration();
        Child run({"--headless"}, log_);
        ASSERT_TRUE(Ready(env_, run)) << Output();
        {
            // The run answers, and logs the claim of another program's path: the error log
            // is written at least once.
            test::NetConClient client(env_.Runtime());
            ASSERT_TRUE(client.Connect());
            Register(client, 1, App(1));
        }
        const int code = Stop(run);
        EXPECT_NE(code, -1) << "SIGTERM did not end the run";
        EXPECT_LT(code, 128) << Output();
        // Said on standard error, or in the error log when that is sound.
        const std::string said = Output() + ReadFile(env_.Home() + "vqlg.dat");
        EXPECT_NE(said.find(c.path + c.said), std::string::npos) << said;
        std::filesystem::remove_all(c.path);
    }

    std::filesystem::remove(env_.Where.Catalog);
    ASSERT_TRUE(MakeFolders(env_.Root() + "/etc"));
    ASSERT_EQ(mkfifo(env_.Where.Catalog.c_str(), 0600), 0);
    std::remove(log_.c_str());
    Child run({"--headless"}, log_);
    EXPECT_EQ(run.Wait(), 1);
    EXPECT_NE(Output().find(env_.Where.Catalog + " can not be read: not a regular file"),
              std::string::npos)
        << Output();
}

// A start on huge files of its own (a crash or a disk fault can leave one) reads none of
// them: each is set aside as NAME.bad, as it was, and the run works on new ones. How long
// such a start takes is measured by the start-up benchmark.
TEST_F(ControllerRobustness, HugeFilesOfItsOwnAreSetAsideUnread) {
    const std::vector<std::string> files = {env_.Home() + "vqlg.dat", env_.Home() + "events.log"};
    ASSERT_TRUE(MakeFolders(env_.Home()));
    for (const std::string& path : files) {
        test::WriteFile(path, "");
        ASSERT_EQ(truncate(path.c_str(), 1L << 30), 0);
    }
    Child run({"--headless"}, log_);
    ASSERT_TRUE(Ready(env_, run)) << Output();
    test::NetConClient client(env_.Runtime());
    ASSERT_TRUE(client.Connect());
    Register(client, 1, App(1)); // the run answers
    EXPECT_EQ(Stop(run), 0) << Output();
    const std::string said = ReadFile(env_.Home() + "vqlg.dat");
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        EXPECT_EQ(std::filesystem::file_size(path + ".bad"), 1u << 30);
        EXPECT_LT(std::filesystem::file_size(path), 1u << 20);
        EXPECT_NE(said.find(path + " is larger than "), std::string::npos) << said;
    }
}

// An event log that is a link to another file of the user's: the refused connection's
// record goes into a log of the program's own, the other file keeps its text.
TEST_F(ControllerRobustness, EventLogThatIsALinkLeavesItsTargetAlone) {
    ASSERT_TRUE(MakeFolders(env_.Home()));
    const std::string other = env_.Root() + "/notes.txt", text(60, 'n');
    test::WriteFile(other, text);
    ASSERT_EQ(symlink(other.c_str(), (env_.Home() + "events.log").c_str()), 0);
    WriteSetting("Security", "Defact", 0); // unknown programs are refused
    Child run({"--headless"}, log_);
    ASSERT_TRUE(Ready(env_, run)) << Output();
    test::NetConClient client(env_.Runtime());
    ASSERT_TRUE(client.Connect());
    const int32_t id = OwnSocketId(3);
    ASSERT_EQ(client.SocketOpened(1, proto::StateNew, id, getpid(), App(1)), 0);
    proto::SockAddrIn internet{};
    internet.family = AF_INET;
    internet.port = htons(80);
    inet_pton(AF_INET, "93.184.216.34", &internet.address);
    EXPECT_EQ(client.PermissionQuery(1, id, internet, proto::StateOutgoing), 1);
    EXPECT_EQ(Stop(run), 0) << Output();
    EXPECT_EQ(ReadFile(other), text);
    struct stat st {};
    ASSERT_EQ(lstat((env_.Home() + "events.log").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 4 + 248) << "the one refused connection";
    const std::string said = ReadFile(env_.Home() + "vqlg.dat");
    EXPECT_NE(said.find(env_.Home() + "events.log is a symbolic link: set aside as "),
              std::string::npos)
        << said;
}

// Two copies whose runtime folders differ (a desktop session and an ssh login) must not
// both run on one data folder: the second says so and ends.
TEST_F(ControllerRobustness, SecondControllerOnTheSameDataFolderIsRefused) {
    Child first({"--headless"}, log_);
    ASSERT_TRUE(Ready(env_, first)) << Output();

    const std::string otherRuntime = env_.Root() + "/run2";
    setenv("VAQUOR_RUNTIME_DIR", otherRuntime.c_str(), 1);
    const std::string secondLog = env_.Root() + "/second.log";
    {
        Child second({"--headless"}, secondLog);
        EXPECT_EQ(second.Wait(), 1);
    }
    setenv("VAQUOR_RUNTIME_DIR", env_.Runtime().c_str(), 1);
    const std::string said = ReadFile(secondLog);
    EXPECT_NE(said.find("another copy of vaquor uses the data folder " + env_.Home()),
              std::string::npos)
        << said;
    EXPECT_FALSE(test::FileExists(otherRuntime + "/netcon"));
    EXPECT_TRUE(first.Running());
    EXPECT_EQ(Stop(first), 0) << Output();
}

// Everything written into the data folder is the user's alone, whatever the umask;
// checked while running too, when SQLite's side files exist.
TEST_F(ControllerRobustness, DataFilesArePrivateUnderAPermissiveUmask) {
    BreakRegistration();
    const mode_t old = umask(0);
    Child run({"--headless"}, log_);
    umask(old);
    ASSERT_TRUE(Ready(env_, run)) << Output();
    test::NetConClient client(env_.Runtime());
    ASSERT_TRUE(client.Connect());
    Register(client, 1, App(1));
    // Headless without defaults refuses: an entry in the event log.
    EXPECT_EQ(client.PermissionQuery(2, OwnSocketId(1), test::Ipv4(93, 184, 216, 34, 80),
                                     proto::StateOutgoing),
              1);

    auto openToOthers = [this] {
        std::vector<std::string> found;
        std::vector<std::string> folders = {env_.Home()};
        while (!folders.empty()) {
            const std::string folder = folders.back();
            folders.pop_back();
            DIR* dir = opendir(folder.c_str());
            if (!dir)
                continue;
            while (dirent* e = readdir(dir)) {
                const std::string name = e->d_name;
                if (name == "." || name == "..")
                    continue;
                struct stat st {};
                if (lstat((folder + name).c_str(), &st) != 0)
                    continue;
                if (st.st_mode & 077)
                    found.push_back(name);
                if (S_ISDIR(st.st_mode))
                    folders.push_back(folder + name + "/");
            }
            closedir(dir);
        }
        return found;
    };
    EXPECT_TRUE(test::FileExists(env_.Home() + "registry.db-wal"));
    EXPECT_EQ(openToOthers(), std::vector<std::string>{});
    ASSERT_EQ(Stop(run), 0) << Output();
    for (const char* name : {"registry.db", "vqlg.dat", "events.log"})
        EXPECT_TRUE(test::FileExists(env_.Home() + name)) << name;
    EXPECT_EQ(openToOthers(), std::vector<std::string>{});
}

// More connections than it serves (its bound follows its descriptor limit): the new ones
// take the places of idle ones, so a program that connects now is still managed; the busy
// ones go on being answered.
TEST_F(ControllerRobustness, ConnectionsBeyondTheCapacityLockNobodyOut) {
    constexpr int kDescriptors = 700;
    const int bound = kDescriptors - NetConEndpoint::kReservedDescriptors;
    static_assert(kDescriptors - NetConEndpoint::kReservedDescriptors >=
                  NetConEndpoint::kMinConnections);
    const std::string nofile =
        "--nofile=" + std::to_string(kDescriptors) + ":" + std::to_string(kDescriptors);
    Child run({"--headless"}, log_, {"prlimit", nofile, "--"});
    ASSERT_TRUE(Ready(env_, run)) << Output();
    test::NetConClient active(env_.Runtime());
    ASSERT_TRUE(active.Connect());
    std::vector<std::unique_ptr<test::NetConClient>> idle;
    for (int i = 0; i < bound + 20; ++i) {
        idle.push_back(std::make_unique<test::NetConClient>(env_.Runtime()));
        ASSERT_TRUE(idle.back()->Connect());
        if (i % 50 == 0) { // keeps the active one from being the idlest
            ASSERT_EQ(active.Send(proto::WM_ENDSESSION, 0, 0), 1);
        }
    }
    EXPECT_EQ(active.Send(proto::WM_ENDSESSION, 0, 0), 1);
    test::NetConClient newcomer(env_.Runtime());
    ASSERT_TRUE(newcomer.Connect());
    EXPECT_EQ(newcomer.Send(proto::WM_ENDSESSION, 0, 0), 1);
    EXPECT_TRUE(idle.front()->WaitClosed());
    EXPECT_EQ(Stop(run), 0) << Output();
}

// With its descriptors used up, the controller goes on answering the connections it has
// and serves new ones once descriptors are free again.
TEST_F(ControllerRobustness, DescriptorsRunningOutStopNoAnswers) {
    Child run({"--headless"}, log_, {"prlimit", "--nofile=64:64", "--"});
    ASSERT_TRUE(Ready(env_, run)) << Output();
    test::NetConClient first(env_.Runtime());
    ASSERT_TRUE(first.Connect());
    Register(first, 1, App(1));

    std::vector<std::unique_ptr<test::NetConClient>> flood;
    for (int i = 0; i < 100; ++i) {
        flood.push_back(std::make_unique<test::NetConClient>(env_.Runtime()));
        flood.back()->Connect(1000); // the backlog fills up at some point
    }
    for (int i = 0; i < 20; ++i) {
        const auto reply = first.AllowanceQuery(OwnSocketId(1), 3 + i);
        ASSERT_TRUE(reply.has_value())
            << i << Output(); // an answer, even when the block can not be opened
    }
    flood.clear();
    test::NetConClient later(env_.Runtime());
    ASSERT_TRUE(later.Connect());
    EXPECT_EQ(later.Send(proto::WM_ENDSESSION, 0, 0), 1);
    EXPECT_EQ(first.Send(proto::WM_ENDSESSION, 0, 0), 1);
    EXPECT_EQ(Stop(run), 0) << Output();
}

// The data folder on a small disk of its own (a tmpfs in a private mount namespace) that
// fills up during the run: the records that can not be saved are reported on standard
// error and the exit code says so.
TEST_F(ControllerRobustness, FullDataDiskAtTheEndIsReportedLoudly) {
    if (geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0)
        GTEST_SKIP() << "needs root and unshare -m";
    ASSERT_TRUE(MakeFolders(env_.Home()));
    const std::string script = "mount -t tmpfs -o size=512k,mode=0700 tmpfs \"$VAQUOR_HOME\" && "
                               "exec \"$@\"";
    Child run({"--headless"}, log_, {"unshare", "-m", "sh", "-c", script, "sh"});
    ASSERT_TRUE(Ready(env_, run)) << Output();
    // The child's view of its data folder, through its own root.
    const std::string home = "/proc/" + std::to_string(run.Pid()) + "/root" + env_.Home();
    ASSERT_TRUE(test::FileExists(home + "registry.db")) << Output();
    ASSERT_FALSE(test::FileExists(env_.Home() + "registry.db")); // not on the test's disk

    const int filler = open((home + "filler").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(filler, 0);
    const std::vector<char> chunk(4096, 'x');
    while (write(filler, chunk.data(), chunk.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    close(filler);

    test::NetConClient client(env_.Runtime());
    ASSERT_TRUE(client.Connect());
    for (int i = 0; i < 6; ++i)
        Register(client, i, App(i));
    EXPECT_EQ(client.Send(proto::WM_ENDSESSION, 0, 0), 1); // still answering
    EXPECT_EQ(Stop(run), 1) << Output();
    EXPECT_NE(Output().find("could not be saved"), std::string::npos) << Output();
}

} // namespace
} // namespace vq
