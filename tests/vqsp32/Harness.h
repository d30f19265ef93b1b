#pragma once

// What the module tests share: a private runtime folder, programs run under vqrun, and a
// plain TCP server on 127.0.0.1 that the programs talk to.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vq::test {

// A temporary folder with mode 0700, removed with its contents.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& Path() const { return path_; }
    // Names of the block files (zelk...) in it.
    std::vector<std::string> Blocks() const;

private:
    std::string path_;
};

std::string BinDir(); // build/bin (from VAQUOR_BIN_DIR)

struct RunResult {
    int status = -1; // exit code, or -1 when killed or timed out
    std::string out;
    std::string err;
    double seconds = 0;
};

// A program started with extra environment variables (argv[0] searched on PATH), its
// output caught in files.
class Program {
public:
    Program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    pid_t Pid() const { return pid_; }
    // What it has written to its standard error so far.
    std::string Err() const;
    // Waits at most timeoutSeconds (then kills it).
    RunResult Wait(int timeoutSeconds = 90);

private:
    TempFolder io_;
    pid_t pid_ = -1;
    double started_ = 0;
};

RunResult RunProgram(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env, int timeoutSeconds = 90);
// A python3 script (after kPythonClient) under vqrun with VAQUOR_RUNTIME_DIR set.
std::vector<std::string> PythonArgv(const std::string& script, std::vector<std::string> args = {});
RunResult RunPython(const std::string& runtime, const std::string& script,
                    std::vector<std::string> args = {}, int timeoutSeconds = 90);
// Waits until a file exists and is not empty; its text, or "" after timeoutSeconds.
std::string WaitForFile(const std::string& path, int timeoutSeconds = 60);
// The value of the line "key value" that a program printed; "" when there is none.
std::string Field(const std::string& out, const std::string& key);
// A TCP connection to 127.0.0.1:port (blocking), or -1.
int ConnectTo(int port);
// A TCP port on 127.0.0.1 that was free a moment ago, for a server the test starts.
int FreePort();

// One-connection-at-a-time protocol: the client sends an 8-byte little-endian count N,
// the server sends N bytes and then reads until end of stream; it keeps the number of
// bytes it received (after the count) for the test.
class TestServer {
public:
    explicit TestServer(bool ipv6 = false);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;
    int Port() const { return port_; }
    uint64_t Uploaded() const { return uploaded_; }

private:
    void Serve(int fd);
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> uploaded_{0};
    std::thread acceptor_;
    std::mutex lock_;
    std::vector<std::thread> workers_;
};

// The client side of that protocol, as python3 code: defines fetch(port, n, upload=0,
// chunk=65536, nonblocking=False) -> (received, seconds), and the real executable path
// EXE of the running interpreter.
extern const char* kPythonClient;

} // namespace vq::test
