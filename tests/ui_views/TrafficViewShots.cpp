// Pictures of the traffic view with live traffic: real programs move data over the loopback
// interface under the provider module (vqrun) while the view, drawn offscreen, follows the
// link. Run by hand: vq_traffic_view_shots BIN_DIR OUTPUT_DIR [SUFFIX [dark]] (BIN_DIR holds
// vqrun and the module); SUFFIX ends each file name ("-2x" with QT_SCALE_FACTOR=2), "dark"
// draws with a dark palette. Not a test: it takes about half a minute and only makes
// pictures.
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QEventLoop>
#include <QElapsedTimer>
#include <QProcess>
#include <QHeaderView>
#include <QRadioButton>
#include <QTimer>
#include <QTreeWidget>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "model/Application.h"
#include "model/Instance.h"
#include "model/Socket.h"
#include "model/System.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "provider/NetCon.h"
#include "model/NetConBase.h"
#include "services/EventLogger.h"
#include "ui/TfrmAppQueryDlg.h"
#include "ui/TfrmEvents.h"
#include "ui/TfrmTC.h"
#include "ui/TfrmTCTree.h"
#include "ui/TxoIconList.h"

namespace fs = std::filesystem;

namespace {

// Runs a nested event loop instead of sleeping, so timers, sockets and repaints go on while the
// caller waits.
void Wait(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Asks the condition first and then about every 50 ms, so it returns at once when the condition
// already holds. The time is checked between polls; a wait can therefore overrun the limit by one
// pause and one call of the condition.
bool WaitFor(const std::function<bool()>& done, int ms) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms)
            return false;
        Wait(50);
    }
    return true;
}

// Binds to port 0 so that the kernel picks a number, reads it back with getsockname and closes the
// socket, which leaves the number for a server to bind. The result is 0 when bind or getsockname
// fails.
int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// A blocking connect serves as the sign that a server is listening. The connection is closed at
// once, so a server sees one short, empty visit for each successful probe.
bool CanConnect(const char* ip, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr(ip);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// Reads a tenth of the rate and then sleeps out the rest of a tenth of a second: an argument of
// 120 means 12288 bytes each time. The max keeps the sleep from going negative after a slow read.
// The last parenthesis before the closing quote ends the raw string and is not part of the script.
const char* const kDownload = R"(import sys, time, urllib.request
rate = int(sys.argv[2]) * 1024
for _ in range(40):
    with urllib.request.urlopen(sys.argv[1]) as r:
        while True:
            start = time.monotonic()
            if not r.read(rate // 10): break
            time.sleep(max(0.0, 0.1 - (time.monotonic() - start))))";

// Sends a tenth of the rate every 0.1 s, so an argument of 90 makes blocks of 9216 bytes. The 3000
// rounds take at least 300 seconds, longer than the pictures need.
const char* const kUpload = R"(import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
block = b"u" * (int(sys.argv[2]) * 1024 // 10)
for _ in range(3000):
    s.sendall(block); time.sleep(0.1))";

// Each connection gets its own thread, which reads and drops data until the peer closes. One
// accepted connection therefore never blocks the next, which matters because the readiness probe
// connects before the uploader does.
const char* const kSink = R"(import socket, sys, threading
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", int(sys.argv[1]))); srv.listen()
def drain(c):
    while c.recv(65536): pass
while True:
    threading.Thread(target=drain, args=(srv.accept()[0],), daemon=True).start())";

// Callers that go on to use the node's members test the result for null first.
vq::TxoNetNode* FindByCaption(vq::TxoCSystem& system, const std::string& fileName) {
    return system.FindApplication(fileName, true);
}

} // namespace

// Sets up a private home and the files to serve, starts the link, the view and the programs, and
// then takes the pictures one after another on the same live view, so each step starts from the
// state the last one left. Returns 2 without the two folders, 1 when the work folder cannot be
// made, a picture cannot be written or the programs do not appear, and 0 otherwise.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s BIN_DIR OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const fs::path bin = fs::absolute(argv[1]);
    const fs::path out = fs::absolute(argv[2]);
    const std::string suffix = argc > 3 ? argv[3] : "";
    const bool dark = argc > 4 && std::string(argv[4]) == "dark";
    fs::create_directories(out);
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char folder[] = "/tmp/vaquor-viewshots-XXXXXX";
    if (!mkdtemp(folder))
        return 1;
    const fs::path work = folder;
    // Both folders must be set before InitPaths. The processes started later inherit these
    // variables, so vqrun sees the same home and runtime folder as the view.
    setenv("VAQUOR_HOME", (work / "home").c_str(), 1);
    setenv("VAQUOR_RUNTIME_DIR", (work / "run").c_str(), 1);
    // Qt picks its platform when the application object is built, so this has to come before it.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    vq::InitPaths();
    const std::string runtime = vq::RuntimeFolder();

    // Programs with names of their own, so the view lists several applications.
    fs::create_directories(work / "apps");
    fs::create_directories(work / "www");
    // Resolves links, so that the copies are made from the real interpreter. Each copy has its own
    // path and so counts as an application of its own.
    const fs::path python = fs::canonical("/usr/bin/python3");
    for (const char* name : {"fetcher", "uploader"})
        fs::copy_file(python, work / "apps" / name);
    {
        // Creates an empty file and then stretches it to 209715200 bytes without writing any data.
        // At 120 kB/s one download would take about 28 minutes, so it does not end during the run.
        std::FILE* f = std::fopen((work / "www" / "big.bin").c_str(), "wb");
        std::fclose(f);
        fs::resize_file(work / "www" / "big.bin", 200u << 20);
    }

    int status = 0;
    {
        QApplication app(argc, argv);
        // Fixes the number format, so the pictures do not depend on the locale of the machine.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        if (dark) {
            // Fusion draws its controls from the palette, which a platform style need not do.
            QApplication::setStyle("Fusion");
            QPalette p;
            p.setColor(QPalette::Window, QColor(45, 45, 48));
            p.setColor(QPalette::WindowText, QColor(230, 230, 230));
            p.setColor(QPalette::Base, QColor(30, 30, 32));
            p.setColor(QPalette::AlternateBase, QColor(45, 45, 48));
            p.setColor(QPalette::Text, QColor(230, 230, 230));
            p.setColor(QPalette::Button, QColor(55, 55, 58));
            p.setColor(QPalette::ButtonText, QColor(230, 230, 230));
            p.setColor(QPalette::Highlight, QColor(42, 130, 218));
            p.setColor(QPalette::HighlightedText, Qt::white);
            p.setColor(QPalette::PlaceholderText, QColor(150, 150, 150));
            // Setting a colour without naming a group sets it for all groups, so the disabled
            // colours must come after the general ones or they would be overwritten.
            p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(130, 130, 130));
            p.setColor(QPalette::Disabled, QPalette::Text, QColor(130, 130, 130));
            QApplication::setPalette(p);
        }
        // Declared before the link and the view, so it is still there while they are torn down;
        // the list is registered by address.
        TxoIconList icons;
        vq::SetIconList(&icons);
        // Limits stored beforehand, as the user left them in an earlier run: curl's downloads at
        // 100 kB/s, the uploader's uploads at 64 kB/s.
        auto storeLimit = [](const std::string& path, const char* on, const char* limit, int kB) {
            // The key ends in the program's path and the limit is stored in bytes: 100 kB becomes
            // "102400".
            vq::Registry reg;
            reg.OpenKey(std::string(vq::kApplicationsKey) + "\\" + path, true);
            reg.WriteString(on, "True");
            reg.WriteString(limit, std::to_string(kB * 1024));
            const uint8_t perms[3] = {7, 1, 1};
            reg.WriteBinary("perms", perms, 3);
        };
        storeLimit(fs::canonical("/usr/bin/curl").string(), "LimDL", "DLLimit", 100);
        storeLimit((work / "apps" / "uploader").string(), "LimUL", "ULLimit", 64);
        // Comes after the limits are stored and before the view, which is built on a reference to
        // it.
        auto link = std::make_unique<vq::TxoNetCon>(runtime);
        // Everything may connect; traffic with 127.0.0.2 is left outside control.
        link->OnApplicationQuery = [](vq::TxoCApplication* a) {
            // Answers the query in code, so no dialog holds up the run, and marks the application
            // as decided.
            a->Perms = {7, 1, 1};
            a->AskUser = false;
        };
        link->AddExclusion(inet_addr("127.0.0.2"), 0xFFFFFFFFu, true);
        auto view = std::make_unique<TfrmTC>(*link);
        view->resize(980, 600);
        view->show();
        // Renders the widget into a picture without a screen. A failed save is remembered in
        // status while the run goes on to the next picture.
        auto save = [&](QWidget* what, const char* name) {
            const fs::path file = out / (std::string(name) + suffix + ".png");
            if (!what->grab().save(QString::fromStdString(file.string())))
                status = 1;
            std::printf("saved %s\n", file.c_str());
        };
        Wait(500);
        save(view.get(), "traffic-view-first-start");

        const int http = FreePort(), sink = FreePort();
        std::vector<std::unique_ptr<QProcess>> processes;
        // The vector keeps each process object alive until the kill loop at the end. Standard
        // output is dropped, while errors still reach the terminal.
        auto start = [&](const QString& program, const QStringList& args) {
            auto p = std::make_unique<QProcess>();
            p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            p->setStandardOutputFile(QProcess::nullDevice());
            p->start(program, args);
            processes.push_back(std::move(p));
        };
        const QString www = QString::fromStdString((work / "www").string());
        start("python3", {"-m", "http.server", QString::number(http), "--bind", "127.0.0.1",
                          "--directory", www});
        // The same port number can be used twice because the two servers bind different loopback
        // addresses.
        start("python3", {"-m", "http.server", QString::number(http), "--bind", "127.0.0.2",
                          "--directory", www});
        start("python3", {"-c", kSink, QString::number(sink)});
        // The programs below connect as soon as they start, so all three servers should be
        // listening by then.
        if (!WaitFor(
                [&] {
                    return CanConnect("127.0.0.1", http) && CanConnect("127.0.0.2", http) &&
                           CanConnect("127.0.0.1", sink);
                },
                30000))
            std::fprintf(stderr, "the servers did not start\n");
        const QString vqrun = QString::fromStdString((bin / "vqrun").string());
        const QString url = QString("http://127.0.0.1:%1/big.bin").arg(http);
        const QString apps = QString::fromStdString((work / "apps").string());
        // curl itself would allow 400 kB/s, well above the stored 100, so the stored limit is the
        // one that bites. The uploader likewise offers 90 kB/s against a limit of 64.
        start(vqrun, {"curl", "-s", "--limit-rate", "400k", "-o", "/dev/null", url});
        start(vqrun, {apps + "/fetcher", "-c", kDownload, url, "120"});
        start(vqrun, {apps + "/uploader", "-c", kUpload, QString::number(sink), "90"});
        // The same program as the first curl, so it becomes a second instance under one
        // application, with its traffic on the excluded address.
        start(vqrun, {"curl", "-s", "--limit-rate", "150k", "-o", "/dev/null",
                      QString("http://127.0.0.2:%1/big.bin").arg(http)});

        vq::TxoCSystem& system = *link->System;
        // Three is the number of different programs started through vqrun: curl, fetcher and
        // uploader, with both curl runs counted as one.
        if (!WaitFor([&] { return system.ChildCount() >= 3; }, 20000)) {
            std::fprintf(stderr, "the programs did not show up\n");
            status = 1;
        }
        // A program whose prompt is open: undecided, its socket waits for the answer.
        if (fs::exists("/usr/bin/ssh")) {
            // These nodes are made by hand and no ssh is run. AskUser is left as the constructor
            // sets it, and the instance borrows this program's process id so that it names a
            // living process.
            auto* asking = new vq::TxoCApplication(&system, "/usr/bin/ssh", link.get());
            auto* instance = new vq::TxoCInstance(asking, link.get());
            instance->SetProcessId(static_cast<int32_t>(getpid()));
        }
        // Time for the instances and sockets to arrive, as expandAll opens the rows that exist
        // when it is called.
        Wait(2000);
        view->vst->expandAll();
        view->vst->header()->resizeSection(0, 340); // room for the sockets' captions
        // Lets samples gather, so that the graph has a curve to show.
        Wait(10000);

        // A node without a row leaves the selection where it was.
        auto select = [&](vq::TxoNetNode* node) {
            if (auto* row = vq::TfrmTCModel::RowOf(node))
                view->vst->setCurrentIndex(view->vstModel->IndexOf(row));
        };
        select(FindByCaption(system, "fetcher"));
        view->vst->header()->setSortIndicator(TfrmTC::colDLRate, Qt::DescendingOrder);
        Wait(1500);
        save(view.get(), "traffic-view-realtime");

        view->RadioButton2->click();
        Wait(4000);
        save(view.get(), "traffic-view-overall");
        // Back to the first mode, so the filtered picture is not taken in the overall one.
        view->RadioButton1->click();

        // The filter also looks at paths, so this keeps the two programs copied into the apps
        // folder and hides curl. It is cleared afterwards because curl is selected later.
        view->SetFilter("apps/");
        Wait(1500);
        save(view.get(), "traffic-view-filtered");
        view->SetFilter("");

        // The prompt as an unknown program's connection raises it.
        if (auto* fetcher = static_cast<vq::TxoCApplication*>(FindByCaption(system, "fetcher"))) {
            TfrmAppQueryDlg prompt;
            // Kept so that the real application gets its state back after the dialog has worked on
            // it.
            const bool wasAsked = fetcher->AskUser;
            prompt.LoadApplication(fetcher);
            vq::TQueryCause cause;
            // Falls back to 0 when the fetcher has no instance at this moment.
            cause.ProcessId = fetcher->ChildCount() > 0
                                  ? static_cast<vq::TxoCInstance*>(fetcher->Child(0))->ProcessId
                                  : 0;
            cause.State = 1;
            cause.Address.Address = inet_addr("127.0.0.1");
            // Ports are held in network byte order, and inet_addr already returns the address in
            // that order.
            cause.Address.Port = htons(static_cast<uint16_t>(http));
            cause.Zone = vq::ZoneLoopback;
            prompt.ShowCause(cause);
            // setChecked does not emit clicked, so the click handler is called by hand on the next
            // line.
            prompt.CheckBox5->setChecked(true);
            prompt.CheckBox5Click();
            prompt.show();
            Wait(500);
            save(&prompt, "permission-prompt");
            fetcher->AskUser = wasAsked;
            // Detached before hiding, so that the dialog no longer points at the fetcher when it
            // closes.
            prompt.QueriedApp = nullptr;
            prompt.hide();
        }

        // The events window: refused connections, sorted by remote address on a header click.
        {
            vq::TxoEventLogger log((work / "home" / "events-shots.log").string());
            const struct {
                const char* name;
                const char* remote;
                uint16_t port;
                uint8_t direction;
            } refused[] = {{"fetcher", "93.184.216.34", 443, vq::EventOutgoing},
                           {"sshd", "10.0.0.5", 40000, vq::EventIncoming},
                           {"uploader", "127.0.0.1", 8080, vq::EventOutgoing},
                           {"curl", "192.0.2.7", 80, vq::EventOutgoing}};
            // Times are in days: the start lies 0.01 days, or 14.4 minutes, back and each event
            // comes 0.001 days, about 86 seconds, after the one before. All four therefore stay in
            // the past.
            double time = vq::Clock::Now() - 0.01;
            for (const auto& e : refused) {
                vq::TxoEventRecord r{};
                r.Time = time += 0.001;
                // The name is stored with its length and without a terminating zero, so both have
                // to be set together.
                r.ApplicationLength = static_cast<uint8_t>(std::strlen(e.name));
                std::memcpy(r.Application, e.name, r.ApplicationLength);
                r.Remote = vq::TxoEventAddress{AF_INET, htons(e.port), inet_addr(e.remote), {}};
                // An incoming event also gets the local port that was asked for; for the others
                // Local stays zeroed.
                if (e.direction == vq::EventIncoming)
                    r.Local = vq::TxoEventAddress{AF_INET, htons(22), 0, {}};
                r.Direction = e.direction;
                r.Action = vq::EventBlocked;
                log.Append(&r);
            }
            // Declared after the log it reads, so it is destroyed first.
            TfrmEvents window(&log, link.get());
            window.resize(820, 260);
            window.show();
            window.lvEvents->header()->setSortIndicator(2, Qt::AscendingOrder);
            Wait(500);
            save(&window, "events-window");
        }

        // The excluded socket: below curl's instance whose connection goes to 127.0.0.2.
        vq::TxoCSocket* excluded = nullptr;
        // Goes from the application through its instances to their sockets. The outer loop stops
        // after the first instance that has a match.
        if (auto* curl = FindByCaption(system, "curl"))
            for (int i = 0; i < curl->ChildCount() && !excluded; ++i)
                for (int j = 0; j < curl->Child(i)->ChildCount(); ++j) {
                    auto* s = static_cast<vq::TxoCSocket*>(curl->Child(i)->Child(j));
                    if (s->Excluded)
                        excluded = s;
                }
        if (!excluded)
            std::fprintf(stderr, "no excluded socket seen\n");
        view->RadioButton1->click();
        select(FindByCaption(system, "curl"));
        // Switched on this late so that the earlier pictures are taken without this call.
        view->SetColumnVisible(TfrmTC::colPriority, true);
        Wait(500);
        if (excluded)
            view->vst->scrollTo(view->vstModel->IndexOf(vq::TfrmTCModel::RowOf(excluded)));
        Wait(2500);
        save(view.get(), "traffic-view-limits-excluded");

        // Ends the programs while the link still exists, giving each up to 3 seconds to go.
        for (auto& p : processes) {
            p->kill();
            p->waitForFinished(3000);
        }
        // The view holds a reference to the link, so it must go first. The icon list is
        // unregistered last, just before the object itself leaves scope.
        view.reset();
        link.reset();
        vq::SetIconList(nullptr);
    }
    // With an error code the removal does not throw, so leftovers in the work folder do not change
    // the result.
    std::error_code ec;
    fs::remove_all(work, ec);
    return status;
}
