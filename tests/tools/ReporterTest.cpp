// vaquor-reporter writes one report file into the data folder: what it holds and what not.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TestEnv.h"
#include "platform/Registry.h"
#include "services/EventLogger.h"
#include "shell/ErrorLog.h"
#include "shell/Settings.h"
#include "shell/Version.h"

namespace vq::test {
namespace {

// A code of -1 means that the program could not be started through a pipe or did not exit
// normally.
struct ReporterRun {
    int code = -1;
    std::string out;
};

// The child inherits the environment, so it sees the folders the fixture has set. Only standard
// output is captured.
ReporterRun Reporter(const std::vector<std::string>& args = {}) {
    int out[2];
    if (pipe(out) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        std::vector<char*> argv{const_cast<char*>(REPORTER_PATH)};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(REPORTER_PATH, argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stream buffers copied
        // from the test process.
        _exit(127);
    }
    // The parent's copy of the write end must go, or the read loop would never see the end of the
    // output.
    close(out[1]);
    ReporterRun run;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        run.out.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    // Waiting comes after reading: a child blocked on a full pipe would never exit.
    waitpid(pid, &status, 0);
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Gives the non-empty lines of one section, up to the next line that starts with "== ". The
// heading must occur in the text. It may be just the start of the heading line, as with "==
// Events", since the rest of that line is dropped.
std::vector<std::string> LinesAfter(const std::string& text, const std::string& heading) {
    std::vector<std::string> lines;
    std::istringstream in(text.substr(text.find(heading) + heading.size()));
    std::string line;
    std::getline(in, line); // the rest of the heading line
    while (std::getline(in, line) && line.rfind("== ", 0) != 0)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

class ReporterTest : public ::testing::Test {
protected:
    ReporterTest() {
        // The catalog and the preload list of the test, never the machine's.
        setenv("VAQUOR_CATALOG", (env.Root() + "/catalog").c_str(), 1);
        // env is built before this body runs, so its folder already exists here.
        setenv("VAQUOR_PRELOAD_LIST", (env.Root() + "/preload").c_str(), 1);
    }
    ~ReporterTest() override {
        unsetenv("VAQUOR_CATALOG");
        unsetenv("VAQUOR_PRELOAD_LIST");
    }
    TempEnv env;
};

// 25 refused connections of app0 .. app24 from 10.0.0.<n> while the log is held open by a
// running program; the settings and the application records hold what must not leak.
TEST_F(ReporterTest, TheReportHoldsTheDiagnosticsAndNothingElse) {
    LogError("mem read");
    // This setting and the registry entry below are decoys; their texts are searched for at the
    // end of the test.
    WriteSetting("general", "Website", "https://private.example/");
    {
        Registry reg;
        ASSERT_TRUE(reg.OpenKey("\\SOFTWARE\\Vaquor\\Applications\\/opt/secret/tool", true));
        reg.WriteString("LimUL", "True");
    }
    TxoEventLogger log(env.Home() + "events.log");
    for (int n = 0; n < 25; ++n) {
        TxoEventRecord r{};
        // Times count in days, so n / 1440.0 places the events one minute apart and makes app24
        // the newest.
        r.Time = 46000.5 + n / 1440.0;
        const std::string name = "app" + std::to_string(n);
        // The length is stored separately because name.copy adds no terminating zero.
        r.ApplicationLength = static_cast<uint8_t>(name.size());
        name.copy(r.Application, name.size());
        r.Remote.address = htonl(0x0a000000u + static_cast<uint32_t>(n));
        r.Remote.port = htons(443);
        r.Direction = EventOutgoing;
        r.Action = EventBlocked;
        log.Append(&r);
    }

    const ReporterRun run = Reporter();
    ASSERT_EQ(run.code, 0);
    ASSERT_FALSE(run.out.empty());
    // The first line of the output is the path of the report file.
    const std::string path = run.out.substr(0, run.out.find('\n'));
    EXPECT_EQ(path.rfind(env.Home() + "problem-report-", 0), 0u) << path;
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The mask removes the file type bits; the owner alone may read and write the report.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string report = ReadFile(path);

    for (const std::string& part :
         {"Version: " + GetVersionText(), std::string("Distribution: "),
          std::string("Kernel: Linux"), std::string("System tray: "), std::string("Registered: no"),
          std::string("Catalog: ") + env.Root() + "/catalog"})
        EXPECT_NE(report.find(part), std::string::npos) << part;
    // The expected line is taken from the log file, so the test need not know what LogError puts
    // around the message. Comparing whole vectors also rules out a second line.
    EXPECT_EQ(LinesAfter(report, "== Error log =="),
              (std::vector<std::string>{
                  ReadFile(ErrorLogPath()).substr(0, ReadFile(ErrorLogPath()).find('\n'))}));
    const std::vector<std::string> events = LinesAfter(report, "== Events");
    // Of the 25 events the newest 20 are listed, newest first: app24 down to app5, leaving out
    // app0 to app4.
    ASSERT_EQ(events.size(), 20u);
    EXPECT_NE(events.front().find("  app24  10.0.0.24  Outgoing"), std::string::npos)
        << events.front();
    EXPECT_NE(events.back().find("  app5  10.0.0.5  "), std::string::npos) << events.back();
    EXPECT_NE(events.back().find("remote port 443  Blocked"), std::string::npos);
    // app4 is the newest event left out, so its absence fixes where the list stops.
    EXPECT_EQ(report.find("app4 "), std::string::npos);
    for (const char* secret : {"private.example", "/opt/secret", "LimUL"})
        EXPECT_EQ(report.find(secret), std::string::npos) << secret;

    // A second report is a file of its own.
    const ReporterRun again = Reporter();
    ASSERT_EQ(again.code, 0);
    // The output names the file, so different output means a different path; the first report must
    // also be unchanged.
    EXPECT_NE(again.out, run.out);
    EXPECT_EQ(ReadFile(path), report);
}

TEST_F(ReporterTest, EmptyOrDamagedLogsStillGiveAReport) {
    WriteFile(env.Home() + "events.log",
              std::string("\xff\xff\xff\x7f", 4) + std::string(100, 'x'));
    // An error log that is a link to another file of the user's: that file stays out.
    WriteFile(env.Root() + "/secret.txt", "not for the report\n");
    ASSERT_EQ(symlink((env.Root() + "/secret.txt").c_str(), (env.Home() + "vqlg.dat").c_str()), 0);
    const ReporterRun run = Reporter();
    ASSERT_EQ(run.code, 0);
    const std::string report = ReadFile(run.out.substr(0, run.out.find('\n')));
    EXPECT_EQ(LinesAfter(report, "== Error log =="), (std::vector<std::string>{"(empty)"}));
    EXPECT_EQ(LinesAfter(report, "== Events"), (std::vector<std::string>{"(none)"}));
    EXPECT_EQ(report.find("not for the report"), std::string::npos);
    EXPECT_EQ(Reporter({"--bogus"}).code, 2);
}

} // namespace
} // namespace vq::test
