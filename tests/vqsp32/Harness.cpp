#include "Harness.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vq::test {

TempFolder::TempFolder() {
    // mkdtemp replaces the X's in place, so this must be a writable array, not a pointer to a
    // literal.
    char tmpl[] = "/tmp/vqsp32-test-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    chmod(path_.c_str(), 0700);
}

TempFolder::~TempFolder() {
    // The error_code overload reports failure without throwing, which matters in a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> TempFolder::Blocks() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_))
        if (e.path().filename().string().rfind("zelk", 0) == 0)
            names.push_back(e.path().filename().string());
    return names;
}

std::string BinDir() {
    const char* d = std::getenv("VAQUOR_BIN_DIR");
    return d ? d : "build/bin";
}

namespace {

// A file that is missing or cannot be opened reads as an empty string, which WaitForFile relies on
// while polling.
std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

namespace {
double MonoSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

// Output goes to files, not pipes, so a child that prints a lot cannot block on a full pipe while
// Wait only polls. The variables are set after the fork and so never reach the test's own
// environment.
Program::Program(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env) {
    std::string outPath = io_.Path() + "/out", errPath = io_.Path() + "/err";
    started_ = MonoSeconds();
    pid_ = fork();
    if (pid_ == 0) {
        for (const auto& [k, v] : env)
            setenv(k.c_str(), v.c_str(), 1);
        int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers
        // inherited from the test process; 127 is the shell's code for a command not found.
        _exit(127);
    }
}

std::string Program::Err() const {
    return Slurp(io_.Path() + "/err");
}

Program::~Program() {
    // After Wait pid_ is -1, and kill(-1) would signal every process the user may signal.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// The timeout counts from the program's start, not from this call: Wait(90) made 30 seconds after
// the start leaves 60. A child killed by a signal has no exit code, so status keeps its -1.
RunResult Program::Wait(int timeoutSeconds) {
    RunResult r;
    int status = 0;
    for (;;) {
        pid_t w = waitpid(pid_, &status, WNOHANG);
        if (w == pid_)
            break;
        if (MonoSeconds() - started_ > timeoutSeconds) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            r.err = "(timed out)\n";
            break;
        }
        usleep(5000);
    }
    pid_ = -1;
    r.seconds = MonoSeconds() - started_;
    if (WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    r.out = Slurp(io_.Path() + "/out");
    // Appended, so the timeout note stays in front of whatever the program wrote.
    r.err += Slurp(io_.Path() + "/err");
    return r;
}

RunResult RunProgram(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env, int timeoutSeconds) {
    Program p(argv, env);
    return p.Wait(timeoutSeconds);
}

std::vector<std::string> PythonArgv(const std::string& script, std::vector<std::string> args) {
    // Debian's interpreter when there is one: no wrapper scripts between vqrun and it.
    std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    // The script follows the client code in one -c text, so it can use the client's imports and
    // fetch directly. The args start at sys.argv[1].
    std::vector<std::string> argv{BinDir() + "/vqrun", python, "-c",
                                  std::string(kPythonClient) + "\n" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

RunResult RunPython(const std::string& runtime, const std::string& script,
                    std::vector<std::string> args, int timeoutSeconds) {
    return RunProgram(PythonArgv(script, std::move(args)), {{"VAQUOR_RUNTIME_DIR", runtime}},
                      timeoutSeconds);
}

std::string WaitForFile(const std::string& path, int timeoutSeconds) {
    double end = MonoSeconds() + timeoutSeconds;
    while (MonoSeconds() < end) {
        std::string text = Slurp(path);
        if (!text.empty())
            return text;
        usleep(10000);
    }
    return {};
}

// Takes the first "key " anywhere, not just at a line start: "socket 5 file 300000" gives 300000
// for "file". With "got 42" and a newline, p is 0, e is 6 and the length is 6-0-3-1 = 2. Without a
// newline, substr clamps the huge length to the end of the text.
std::string Field(const std::string& out, const std::string& key) {
    size_t p = out.find(key + " ");
    if (p == std::string::npos)
        return {};
    size_t e = out.find('\n', p);
    return out.substr(p + key.size() + 1, e - p - key.size() - 1);
}

int ConnectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

TestServer::TestServer(bool ipv6) {
    listener_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so the kernel picks a free one; getsockname reads it back below.
    sockaddr_storage ss{};
    socklen_t len;
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    }
    if (bind(listener_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listener_, 64) != 0)
        throw std::runtime_error("test server: cannot listen");
    getsockname(listener_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    // Started last, once the listener and port are set. The 100 ms poll bounds how long the thread
    // takes to notice stop_.
    acceptor_ = std::thread([this] {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            std::lock_guard<std::mutex> g(lock_);
            workers_.emplace_back([this, c] { Serve(c); });
        }
    });
}

TestServer::~TestServer() {
    stop_ = true;
    // The acceptor goes first: once it has ended, no worker can be added while the list is being
    // joined.
    acceptor_.join();
    std::lock_guard<std::mutex> g(lock_);
    for (auto& w : workers_)
        w.join();
    close(listener_);
}

void TestServer::Serve(int fd) {
    uint64_t want = 0;
    size_t got = 0;
    // Bounds each blocking call to 60 seconds, so a stalled client cannot hold a worker, and the
    // destructor joining it, forever.
    timeval tv{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // TCP may deliver the 8 bytes in pieces. They land directly in want, so the host must be
    // little-endian like the client's '<Q'.
    while (got < sizeof want) {
        ssize_t n = recv(fd, reinterpret_cast<char*>(&want) + got, sizeof want - got, 0);
        if (n <= 0) {
            close(fd);
            return;
        }
        got += static_cast<size_t>(n);
    }
    std::vector<char> buf(65536, 'x');
    for (uint64_t sent = 0; sent < want && !stop_;) {
        // Without MSG_NOSIGNAL, a client that closed early would raise SIGPIPE and end the whole
        // test process. For 300000 bytes, full sends are four of 65536 and one of 37856.
        ssize_t n = send(fd, buf.data(), std::min<uint64_t>(buf.size(), want - sent), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<uint64_t>(n);
    }
    for (;;) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0)
            break;
        // Added before the close below, so a client that has seen end of stream knows its upload
        // is fully counted. The total runs over all connections.
        uploaded_ += static_cast<uint64_t>(n);
    }
    close(fd);
}

// Kept at column zero because scripts are appended to it. fetch uploads only after its download,
// matching the server's order, and its final recv(1) waits for the server to close.
const char* kPythonClient = R"PY(
import os, socket, struct, sys, time, select, errno, threading
EXE = os.path.realpath('/proc/self/exe')
def fetch(port, n, upload=0, chunk=65536, nonblocking=False, host='127.0.0.1', family=socket.AF_INET):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.connect((host, port))
    start = time.monotonic()
    s.sendall(struct.pack('<Q', n))
    got = 0
    if nonblocking:
        s.setblocking(False)
    while got < n:
        if nonblocking:
            select.select([s], [], [], 5)
            try:
                b = s.recv(chunk)
            except BlockingIOError:
                continue
        else:
            b = s.recv(chunk)
        if not b:
            break
        got += len(b)
    s.setblocking(True)
    data = b'y' * chunk
    left = upload
    while left > 0:
        left -= s.send(data[:min(chunk, left)])
    s.shutdown(socket.SHUT_WR)
    s.recv(1)
    s.close()
    return got, time.monotonic() - start
)PY";

} // namespace vq::test
