// Pictures of the floating graph window, the whois window (answered by a whois server on
// 127.0.0.1) and the about box, drawn offscreen. Run by scripts/screenshots.sh:
// vq_window_shots OUTPUT_DIR. Not a test: it only makes pictures.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <QApplication>
#include <QElapsedTimer>
#include <QLocale>
#include <QTemporaryDir>

#include "WhoisTestServer.h"
#include "model/Application.h"
#include "model/NetTracer.h"
#include "model/System.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "provider/NetCon.h"
#include "shell/Settings.h"
#include "ui/TfrmAbout.h"
#include "ui/TfrmFloatingControl.h"
#include "ui/TfrmTC.h"
#include "ui/TfrmWhois.h"
#include "ui/TxoTraceGraph.h"

namespace {

// Shows the window and serves the pending events before the grab, so that layout and first paint
// are done when the picture is taken. The result of the write is returned as well as printed,
// since main builds its exit code from it.
bool Save(QWidget& window, const QString& path) {
    window.show();
    QApplication::processEvents();
    const bool ok = window.grab().save(path);
    std::printf("%s %s\n", ok ? "saved" : "could not save", qPrintable(path));
    return ok;
}

// Two minutes of a download around 180 kB/s and a smaller upload, one sample per 300 ms,
// ending now.
void FillHistory(vq::TxoNetNode* node) {
    const double now = vq::Clock::Now();
    // The clock counts in days, so one sample of 0.3 s is 0.3 / 86400 of a day.
    const double step = 0.3 / 86400;
    auto& samples = node->Tracer->Samples;
    samples.clear();
    // Runs from the oldest sample, 399 * 0.3 = 119.7 s back, to the one ending now. Each goes in
    // at the front, so the newest ends up first.
    for (int i = 399; i >= 0; --i) {
        const double t = i * 0.3;
        const double down = 180 + 60 * std::sin(t / 9) + 25 * std::sin(t / 2.3);
        const double up = 35 + 12 * std::sin(t / 5 + 1);
        vq::TxoTraceSample s;
        // kB/s times 1024 times 0.3 s gives the bytes of one sample: for i = 0, 180 kB/s is about
        // 55296 bytes. The waves take off at most 85 from 180, so the value stays positive for the
        // unsigned cast.
        s.DL = static_cast<uint32_t>(down * 1024 * 0.3);
        s.UL = static_cast<uint32_t>(up * 1024 * 0.3);
        s.End = now - i * step;
        s.Start = s.End - step;
        samples.push_front(s);
    }
    node->Tracer->ULRate = 36.4 * 1024;
    node->Tracer->DLRate = 193.2 * 1024;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vq_window_shots OUTPUT_DIR\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]) + "/";
    QTemporaryDir home;
    // Set before InitPaths() and before QApplication, which picks its platform when constructed.
    // The folders replace what the caller has set; the platform, with 0 as the last argument, only
    // fills a gap.
    setenv("VAQUOR_HOME", qPrintable(home.path() + "/home"), 1);
    setenv("VAQUOR_RUNTIME_DIR", qPrintable(home.path() + "/run"), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    vq::InitPaths();
    QApplication app(argc, argv);
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    bool ok = true;

    {
        vq::TxoNetCon link(vq::RuntimeFolder());
        TfrmTC view(link);
        auto* app1 = new vq::TxoCApplication(link.System.get(), "/usr/bin/firefox-esr", &link);
        TfrmFloatingControl* floating = TfrmFloatingControl::Open(&view, app1);
        FillHistory(app1);
        floating->xoTraceGraph1->Rescale();
        // Save stands before "&& ok", so an earlier failure does not skip this picture.
        ok = Save(*floating, out + "floating-window.png") && ok;
    }

    {
        vq::test::WhoisTestServer arin(
            vq::test::WhoisTestServer::Mode::Answer,
            "# ARIN WHOIS data\n\nNetRange:       193.0.0.0 - 193.255.255.255\n"
            "Comment:        These addresses have been further assigned to users in\n"
            "Comment:        the RIPE NCC region.\n");
        vq::test::WhoisTestServer ripe(
            vq::test::WhoisTestServer::Mode::Answer,
            "% This is the RIPE Database query service.\n\n"
            "inetnum:        193.0.0.0 - 193.0.7.255\nnetname:        RIPE-NCC\n"
            "descr:          RIPE Network Coordination Centre\ncountry:        NL\n"
            "admin-c:        BRD-RIPE\nstatus:         ASSIGNED PA\n"
            "mnt-by:         RIPE-NCC-MNT\ncreated:        2003-03-17T12:15:57Z\n"
            "last-modified:  2017-12-04T14:42:31Z\nsource:         RIPE\n");
        // Stored before the lookup starts. Both servers are declared before the window and so
        // outlive it.
        vq::WriteSetting("whois", "ARIN", arin.Address());
        vq::WriteSetting("whois", "RIPE", ripe.Address());
        TfrmWhois whois;
        whois.StartLookup("193.0.6.139");
        QElapsedTimer clock;
        clock.start();
        // The lookup needs the event loop. After 10 s the window is drawn as it stands, and that
        // alone does not count as a failure.
        while (whois.LookupRunning() && clock.elapsed() < 10000)
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        ok = Save(whois, out + "whois.png") && ok;
    }

    {
        TfrmAbout about;
        ok = Save(about, out + "about.png") && ok;
    }
    return ok ? 0 : 1;
}
