#pragma once

// What the tests against the real controller share: private folders and an environment that
// points the controller, vqreg and vqrun at them (never the machine's own catalog, preload
// list or settings: the tests may run as root), an HTTP server for the files, settings
// written with vqreg, and starting and stopping the controller.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Harness.h"

namespace vq::test {

// The real path of a program in the usual bin folders; the bare name when it is in none.
std::string Which(const std::string& name);
bool Exists(const std::string& path);

// python3 reading a file from the test's server (argv: port, file name), printing after
// every read the monotonic clock (the test's steady clock) and the bytes it has so far.
extern const char* const kTimedReader;

// Bytes that a timed reader had by each moment of its output.
class Progress {
public:
    explicit Progress(const std::string& out);
    long long At(std::chrono::steady_clock::time_point when) const;
    // What came between a and b seconds after from.
    long long Between(std::chrono::steady_clock::time_point from, double a, double b) const;

private:
    std::vector<std::pair<double, long long>> points_;
};

class ControllerFixture : public ::testing::Test {
protected:
    // Makes home, runtime and files below root and the environment for them, and starts the
    // HTTP server. A fixture that wants more adds to env after calling it.
    void SetUp() override;
    void TearDown() override;

    // vqreg with these arguments; a failure fails the test.
    void Reg(const std::vector<std::string>& args);
    // A value as vqreg prints it; "" when it can not be read.
    std::string Query(const std::string& key, const std::string& value);
    static std::string AppKey(const std::string& exe);

    // Starts vaquor with these arguments and waits for its provider endpoint.
    void StartController(const std::vector<std::string>& args = {});
    // Ends the controller the normal way (it saves the application records); it must exit 0.
    void StopController();

    // A file of `size` bytes in the served folder.
    void MakeFile(const std::string& name, size_t size);
    std::string Url(const std::string& name) const;
    // curl under vqrun, its output thrown away, with these arguments after.
    std::vector<std::string> CurlArgv(const std::vector<std::string>& args) const;
    RunResult Curl(const std::vector<std::string>& args, int timeout = 120);

    TempFolder root;
    std::string home, runtime, files;
    std::map<std::string, std::string> env;
    std::unique_ptr<Program> http, controller;
    int port = 0;
    std::string curl = Which("curl");
    std::string python = Which("python3");
};

} // namespace vq::test
