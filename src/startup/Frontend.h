#pragma once

// What the start-up sequence needs from a user interface. The sequence itself (modes, lock,
// core objects, settings, shut-down order) lives in Startup and knows no window; a front
// end supplies the application object, the message boxes, the windows and the loop.
// Two exist: the headless one (startup/HeadlessFrontend.h) and the windowed one in src/ui.

#include <memory>
#include <string>

#include "shell/MessageKind.h"

namespace vq {

class TxoNetCon;

class TxoFrontend {
public:
    virtual ~TxoFrontend() = default;

    // Creates the application object (QCoreApplication, or QApplication for windows).
    // argc and argv must outlive it.
    virtual void InitApplication(int& argc, char** argv) = 0;
    // Shows the splash and returns once it is fully opaque. Called only when the splash is
    // not switched off; a failure to show it is the front end's to swallow.
    virtual void ShowSplash() {}
    // A message box with an OK button; returns when it is dismissed.
    virtual void ShowMessage(MessageKind kind, const std::string& text) = 0;

    // The icon cache, created after the adapter list and before the link object, and
    // released after the link object and before the adapter list.
    virtual void CreateIconCache() {}
    virtual void ReleaseIconCache() {}

    // Creates TfrmMain, TfrmTC, TfrmStats, TfrmHistory and TfrmUpdater, in that order.
    virtual void CreateWindows() {}
    // Becomes the receiver of the link's OnApplicationQuery.
    virtual void RouteApplicationQuery(TxoNetCon& link) = 0;
    // Docks the traffic, statistics and history views into the main window's pages.
    virtual void DockViews() {}
    // The "startminimized" setting is on: start hidden in the tray.
    virtual void StartMinimized() {}
    // Hands a colour scheme file to the traffic view's graph.
    virtual void LoadColors(const std::string& file) { (void)file; }

    // Runs the message loop until the program closes for good.
    virtual void Run() = 0;
    // A second start asked the running copy to come to the front.
    virtual void Activate() {}
    // Close for good, so that Run returns: the uninstaller's request, a terminating
    // signal, or the end of the desktop session (the windowed front end watches the
    // session itself and calls this). Safe to call more than once.
    virtual void Shutdown() = 0;
    // Destroys the windows; runs after the core objects are released.
    virtual void DestroyWindows() {}
};

// The windowed front end, implemented in src/ui/WindowedFrontend.cpp (built only with
// windows).
std::unique_ptr<TxoFrontend> CreateWindowedFrontend();

} // namespace vq
