// Debian's sshd, managed, moves a 20 MB scp each way and is counted for it to within 1%.
// sshd re-executes itself for each connection with the accepted socket inherited, serves the
// key exchange from a privilege-separated child, and ends the session with _exit, leaving the
// socket to the kernel: every step must keep the count.
//
// The server package is never installed (it would start a daemon on port 22):
// scripts/setup.sh unpacks it into the checkout's .cache folder, and the test runs that sshd
// as its own daemon on 127.0.0.1 with a host key, an authorised key and a configuration of
// its own. What a fresh system lacks for privilege separation (the "sshd" user, /run/sshd)
// and the system preload list exist only in a private mount namespace: overlays of /etc and
// /run whose changes end with the namespace.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ControllerFixture.h"

namespace vq::test {
namespace {

constexpr long long kSizeKb = 20 * 1024;
// A user that exists only in the test's mount namespace.
constexpr const char* kOtherUser = "vqsshtest";
constexpr uid_t kOtherUid = 65532;

// Whether any process has `parent` as its parent.
bool HasChildren(pid_t parent) {
    DIR* proc = opendir("/proc");
    if (!proc)
        return false;
    bool found = false;
    while (dirent* e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        size_t close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        char state;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
            found = true;
    }
    closedir(proc);
    return found;
}

class Sshd : public ControllerFixture {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: sshd's privilege separation and a private mount "
                            "namespace";
        ControllerFixture::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(Exists(sshd)) << sshd << " is missing: scripts/setup.sh fetches it";
        for (const std::string* tool : {&scp, &keygen})
            ASSERT_TRUE(Exists(*tool)) << *tool << " is missing: scripts/setup.sh installs it";
        // Every application may connect, loopback counts: only the counts are tested.
        Reg({"add", "\\SOFTWARE\\Vaquor\\Security", "Defact", "--type", "text", "--data", "1"});
        Reg({"add", "\\SOFTWARE\\Vaquor\\Security", "DefPerms", "--type", "binary", "--data",
             "070101"});
        Reg({"add", "\\SOFTWARE\\Vaquor\\network", "loopback_exclude", "--type", "text", "--data",
             "False"});
        keys = root.Path() + "/ssh";
        mkdir(keys.c_str(), 0700);
        for (const char* key : {"host", "client"}) {
            auto r = RunProgram({keygen, "-q", "-t", "ed25519", "-N", "", "-f", keys + "/" + key},
                                {}, 60);
            ASSERT_EQ(r.status, 0) << r.err;
        }
        ASSERT_EQ(RunProgram({"cp", keys + "/client.pub", keys + "/authorized_keys"}, {}).status,
                  0);
        sshPort = FreePort();
        std::ofstream(keys + "/sshd_config")
            << "Port " << sshPort << "\nListenAddress 127.0.0.1\nHostKey " << keys
            << "/host\nAuthorizedKeysFile " << keys << "/authorized_keys\n"
            << "PidFile none\nUsePAM no\nPasswordAuthentication no\n"
            << "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
            // The temporary folders belong to the test, not to the user who logs in.
            << "StrictModes no\nSubsystem sftp " << serverRoot
            << "/usr/lib/openssh/sftp-server\n"
            // Another user reads neither the test's keys nor the checkout: the key in its home,
            // sftp inside sshd.
            << "Match User " << kOtherUser << "\nAuthorizedKeysFile %h/authorized_keys\n"
            << "ForceCommand internal-sftp\n";
        head = root.Path() + "/twenty";
        std::ofstream(head, std::ios::binary) << std::string(kSizeKb * 1024, 's');
    }

    // sshd -D in a private mount namespace; with systemPreload the module comes from the
    // namespace's /etc/ld.so.preload, otherwise from vqrun.
    std::unique_ptr<Program> StartSshd(bool systemPreload) {
        char module[4096];
        if (!realpath((BinDir() + "/libvqsp32.so").c_str(), module))
            return nullptr;
        const std::string& t = root.Path();
        std::string script =
            "set -e; mkdir -p " + t + "/etc-up " + t + "/etc-work " + t + "/run-up " + t +
            "/run-work; mount -t overlay overlay -o lowerdir=/etc,upperdir=" + t +
            "/etc-up,workdir=" + t + "/etc-work /etc; mount -t overlay overlay -o lowerdir=/run," +
            "upperdir=" + t + "/run-up,workdir=" + t + "/run-work /run; " +
            "grep -q '^sshd:' /etc/passwd || "
            "echo 'sshd:x:65533:65534::/run/sshd:/usr/sbin/nologin' >> /etc/passwd; "
            "mkdir -p -m 0755 /run/sshd; grep -q '^" +
            std::string(kOtherUser) + ":' /etc/passwd || echo '" + kOtherUser +
            ":x:" + std::to_string(kOtherUid) + ":65534::" + otherHome +
            ":/bin/sh' >> /etc/passwd; " +
            (systemPreload ? "echo " + std::string(module) + " > /etc/ld.so.preload; " : "") +
            "exec \"$@\"";
        std::vector<std::string> argv{"unshare", "-m", "--propagation", "private",
                                      "sh",      "-c", script,          "sh"};
        if (!systemPreload)
            argv.push_back(BinDir() + "/vqrun");
        for (const std::string& a :
             {sshd, std::string("-D"), std::string("-e"), std::string("-f"), keys + "/sshd_config"})
            argv.push_back(a);
        auto daemon = std::make_unique<Program>(argv, env);
        int probe = -1;
        for (int i = 0; i < 200 && (probe = ConnectTo(sshPort)) < 0; ++i)
            usleep(50000);
        if (probe < 0)
            return daemon; // the caller reads why from its output
        close(probe);
        return daemon;
    }

    RunResult Scp(const std::string& from, const std::string& to) {
        return RunProgram({scp,  "-q",
                           "-F", "/dev/null",
                           "-o", "BatchMode=yes",
                           "-o", "StrictHostKeyChecking=no",
                           "-o", "UserKnownHostsFile=/dev/null",
                           "-o", "IdentitiesOnly=yes",
                           "-o", "IdentityAgent=none",
                           "-i", keys + "/client",
                           "-P", std::to_string(sshPort),
                           from, to},
                          env, 120);
    }

    static std::string Remote(const std::string& user, const std::string& path) {
        return user + "@127.0.0.1:" + path;
    }

    // A 20 MB scp each way, logged in as user, with files in folder; the whole bytes arrive.
    // What the controller counted for sshd meanwhile, in kB.
    struct Counted {
        long long sent = 0, received = 0;
    };
    Counted Round(bool systemPreload, const std::string& user, const std::string& folder) {
        char exe[4096];
        EXPECT_TRUE(realpath(sshd.c_str(), exe));
        // Totals go on from the round before.
        long long sentBefore = std::atoll(Query(AppKey(exe), "tUL").c_str());
        long long receivedBefore = std::atoll(Query(AppKey(exe), "tDL").c_str());
        StartController({"--headless"});
        auto daemon = StartSshd(systemPreload);
        const std::string source = folder + "/source", got = folder + "/got",
                          back = root.Path() + "/back";
        EXPECT_EQ(RunProgram({"cp", head, source}, {}).status, 0);
        chmod(source.c_str(), 0644);
        auto up = Scp(head, Remote(user, got));
        auto down = Scp(Remote(user, source), back);
        // The sessions end with the client; their last reports come as they go.
        for (int i = 0; i < 600 && daemon && HasChildren(daemon->Pid()); ++i)
            usleep(50000);
        RunResult log;
        if (daemon) {
            kill(daemon->Pid(), SIGTERM);
            log = daemon->Wait(30);
        }
        EXPECT_EQ(up.status, 0) << up.err << log.err;
        EXPECT_EQ(down.status, 0) << down.err << log.err;
        EXPECT_TRUE(Contents(got) == Contents(head)) << "the upload arrived whole";
        EXPECT_TRUE(Contents(back) == Contents(head)) << "the download arrived whole";
        StopController();
        for (const std::string& f : {source, got, back})
            unlink(f.c_str());
        return {std::atoll(Query(AppKey(exe), "tUL").c_str()) - sentBefore,
                std::atoll(Query(AppKey(exe), "tDL").c_str()) - receivedBefore};
    }

    std::string Contents(const std::string& path) const {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string serverRoot = VQ_SSHD_ROOT;
    std::string sshd = serverRoot + "/usr/sbin/sshd";
    std::string scp = Which("scp"), keygen = Which("ssh-keygen");
    std::string keys, head;
    int sshPort = 0;
    TempFolder other; // the other user's home lies in it
    std::string otherHome = other.Path() + "/home";
};

TEST_F(Sshd, TwentyMegabytesEachWayAreCountedUnderSshd) {
    passwd* pw = getpwuid(geteuid());
    ASSERT_TRUE(pw);
    for (bool systemPreload : {false, true}) {
        SCOPED_TRACE(systemPreload ? "system preload list" : "vqrun");
        Counted c = Round(systemPreload, pw->pw_name, root.Path());
        // Whole kB; the protocol's own bytes (key exchange, framing, MACs) come on top.
        EXPECT_GE(c.sent, kSizeKb);
        EXPECT_LE(c.sent, kSizeKb * 101 / 100);
        EXPECT_GE(c.received, kSizeKb);
        EXPECT_LE(c.received, kSizeKb * 101 / 100);
    }
}

// A login of another user: after the key exchange sshd hands the connection to a child that
// runs as that user. That child is the other user's process, and this user's controller
// never takes its word (the module finds the runtime folder and the controller not that
// user's own), so its bytes are not counted here; the transfer goes on unmanaged, whole.
TEST_F(Sshd, ASessionOfAnotherUserIsNotCountedForThisOne) {
    ASSERT_EQ(chmod(other.Path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(otherHome.c_str(), 0755), 0);
    ASSERT_EQ(RunProgram({"cp", keys + "/client.pub", otherHome + "/authorized_keys"}, {}).status,
              0);
    ASSERT_EQ(RunProgram({"chown", "-R", std::to_string(kOtherUid), otherHome}, {}).status, 0);
    Counted c = Round(false, kOtherUser, otherHome);
    EXPECT_LT(c.sent, kSizeKb / 100);
    EXPECT_LT(c.received, kSizeKb / 100);
}

} // namespace
} // namespace vq::test
