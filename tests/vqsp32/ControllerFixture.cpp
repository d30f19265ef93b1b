#include "ControllerFixture.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace vq::test {
namespace {

// The HTTP server the programs talk to (not under vqrun): files from a folder, and a POST
// sink that answers with the number of bytes it read.
const char* kHttpServer = R"PY(
import http.server, functools, sys, os
class H(http.server.SimpleHTTPRequestHandler):
    def do_POST(self):
        n = int(self.headers.get('Content-Length', 0)); got = 0
        while got < n:
            b = self.rfile.read(min(65536, n - got))
            if not b: break
            got += len(b)
        body = str(got).encode()
        self.send_response(200); self.send_header('Content-Length', str(len(body))); self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), functools.partial(H, directory=sys.argv[1]))
with open(sys.argv[2] + '.tmp', 'w') as f: f.write(str(server.server_address[1]))
os.rename(sys.argv[2] + '.tmp', sys.argv[2])
server.serve_forever()
)PY";

// Resolves symbolic links; a path that can not be resolved comes back unchanged.
std::string RealPath(const std::string& path) {
    char buf[4096];
    return realpath(path.c_str(), buf) ? buf : path;
}

} // namespace

const char* const kTimedReader = R"PY(
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"GET /" + sys.argv[2].encode() + b" HTTP/1.0\r\nHost: test\r\n\r\n")
n = 0
while True:
    d = s.recv(65536)
    if not d:
        break
    n += len(d)
    print("%.4f %d" % (time.monotonic(), n), flush=True)
)PY";

Progress::Progress(const std::string& out) {
    std::istringstream in(out);
    double t;
    long long n;
    while (in >> t >> n)
        points_.emplace_back(t, n);
}

long long Progress::At(std::chrono::steady_clock::time_point when) const {
    const double t = std::chrono::duration<double>(when.time_since_epoch()).count();
    long long n = 0;
    for (const auto& [at, bytes] : points_)
        if (at <= t)
            n = bytes;
    return n;
}

long long Progress::Between(std::chrono::steady_clock::time_point from, double a, double b) const {
    using std::chrono::duration_cast;
    using D = std::chrono::steady_clock::duration;
    return At(from + duration_cast<D>(std::chrono::duration<double>(b))) -
           At(from + duration_cast<D>(std::chrono::duration<double>(a)));
}

// Takes the first executable match in the order listed. The links are resolved because tests pass
// the result to AppKey, where the path is part of the key.
std::string Which(const std::string& name) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"})
        if (access((dir + name).c_str(), X_OK) == 0)
            return RealPath(dir + name);
    return name;
}

bool Exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

void ControllerFixture::SetUp() {
    home = root.Path() + "/home";
    runtime = root.Path() + "/run";
    files = root.Path() + "/files";
    for (const auto& d : {home, runtime, files})
        mkdir(d.c_str(), 0700);
    env = {{"VAQUOR_HOME", home},
           {"VAQUOR_RUNTIME_DIR", runtime},
           {"VAQUOR_CATALOG", root.Path() + "/catalog"},
           {"VAQUOR_PRELOAD_LIST", root.Path() + "/preload"},
           {"XDG_CONFIG_HOME", root.Path() + "/config"},
           {"QT_QPA_PLATFORM", "offscreen"}};
    http = std::make_unique<Program>(
        std::vector<std::string>{"python3", "-c", kHttpServer, files, root.Path() + "/port"},
        std::map<std::string, std::string>{});
    // The server binds port 0, so the kernel picks a free one, and renames the finished port file
    // into place, so a reader never sees half a number. Text that is no number gives 0 and fails
    // the check below.
    port = std::atoi(WaitForFile(root.Path() + "/port").c_str());
    ASSERT_GT(port, 0) << "the HTTP server did not start";
}

// GoogleTest calls this even when SetUp failed, so a controller that was never started must be
// accepted.
void ControllerFixture::TearDown() {
    StopController();
    http.reset();
}

// args must not be empty, as the failure message names args[0]. The ASSERT leaves only this
// method: the calling test goes on unless it checks HasFatalFailure.
void ControllerFixture::Reg(const std::vector<std::string>& args) {
    std::vector<std::string> argv{BinDir() + "/vqreg"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunProgram(argv, env, 60);
    ASSERT_EQ(r.status, 0) << "vqreg " << args[0] << ": " << r.err;
}

std::string ControllerFixture::Query(const std::string& key, const std::string& value) {
    auto r = RunProgram({BinDir() + "/vqreg", "query", key, value}, env, 60);
    return r.status == 0 ? r.out : "";
}

std::string ControllerFixture::AppKey(const std::string& exe) {
    return "\\SOFTWARE\\Vaquor\\Applications\\" + exe;
}

void ControllerFixture::StartController(const std::vector<std::string>& args) {
    const std::string endpoint = runtime + "/netcon";
    // A killed controller can leave its endpoint behind; the wait below would then succeed at
    // once, before the new one is up. The wait lasts about 60 s at most (6000 polls of 10 ms).
    unlink(endpoint.c_str());
    std::vector<std::string> argv{BinDir() + "/vaquor"};
    argv.insert(argv.end(), args.begin(), args.end());
    controller = std::make_unique<Program>(argv, env);
    // The windowed program may take a while to come up on a busy machine.
    for (int i = 0; i < 6000 && !Exists(endpoint); ++i)
        usleep(10000);
    ASSERT_TRUE(Exists(endpoint)) << "the controller did not start";
}

void ControllerFixture::StopController() {
    if (!controller)
        return;
    kill(controller->Pid(), SIGTERM);
    auto r = controller->Wait(90);
    // EXPECT rather than ASSERT, so that the reset below runs after a bad exit as well and a
    // second call finds nothing to stop.
    EXPECT_EQ(r.status, 0) << r.err;
    controller.reset();
}

void ControllerFixture::MakeFile(const std::string& name, size_t size) {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete when the method returns.
    std::ofstream(files + "/" + name, std::ios::binary) << std::string(size, 'v');
}

std::string ControllerFixture::Url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port) + "/" + name;
}

std::vector<std::string> ControllerFixture::CurlArgv(const std::vector<std::string>& args) const {
    // With the body sent to /dev/null, only what -w prints reaches standard output, which lets
    // tests compare it with a byte count; -sS hides the progress meter but keeps errors.
    std::vector<std::string> argv{BinDir() + "/vqrun", curl, "-sS", "-o", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

RunResult ControllerFixture::Curl(const std::vector<std::string>& args, int timeout) {
    return RunProgram(CurlArgv(args), env, timeout);
}

} // namespace vq::test
