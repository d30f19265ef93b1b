#include "startup/Startup.h"

#include "model/RecordQueue.h"
#include "platform/Autostart.h"
#include "platform/Catalog.h"
#include "platform/Paths.h"
#include "provider/LSPInstall.h"
#include "provider/NetConEndpoint.h"
#include "shell/ColorSchemes.h"
#include "shell/ErrorLog.h"
#include "shell/RunAtLogon.h"
#include "shell/Settings.h"
#include "shell/SettingsWatcher.h"
#include "startup/KernelPathService.h"
#include "startup/StartupCore.h"
#include "startup/StartupInstance.h"
#include "startup/StartupSettings.h"
#include "startup/StartupSignals.h"
#include "shell/Version.h"

#include <QCoreApplication>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace vq {
namespace {

// Starts or stops the kernel path's service for a registration of the machine's own; a
// trial with a preload list of its own (tests, `make run`) leaves the machine's services
// as they are.
void ControlKernelPathService(bool start) {
    if (CatalogLocation::Default().PreloadList != CatalogLocation::SystemPreloadList())
        return;
    const KernelPathOutcome outcome = ControlKernelPath(start);
    if (!outcome.Line.empty())
        std::fprintf(outcome.Failed ? stderr : stdout, "%s\n", outcome.Line.c_str());
}

// Takes the module's registration out and says each thing it took out: the catalog
// entries, the preload lines. Our preload line goes even when the catalog that put it
// there is lost or damaged. The reason when the list can not be rewritten, else empty.
std::string TakeOutRegistration(const CatalogLocation& where) {
    // The catalog's own preload line goes with its entries.
    const std::string preloaded =
        CatalogPreloadInForce(where) ? CatalogPreloadModule(where) : std::string();
    if (RemoveProviderEntries(where))
        std::printf("Removed the provider entries from %s\n", where.Catalog.c_str());
    if (!preloaded.empty() && CatalogPreloadModule(where).empty())
        std::printf("Removed %s from %s\n", preloaded.c_str(), where.PreloadList.c_str());
    std::vector<TCatalogEntry> entries;
    if (CatalogEnumProtocols(entries, where) != 0)
        std::fprintf(stderr, "vaquor: the provider catalog %s can not be read; its entries stay\n",
                     where.Catalog.c_str());
    try {
        for (const std::string& line : RemoveProviderPreload(where))
            std::printf("Removed %s from %s\n", line.c_str(), where.PreloadList.c_str());
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

void Install() {
    // Refused before anything changes, so a registration in force stays as it is.
    if (const std::string problem = RegistrationProblem(); !problem.empty())
        throw std::runtime_error(problem);
    SetRunAtLogon(true);
    // As root, the kernel path first; a kernel that can not run it leaves the module's
    // registration in force, so that is said but fails nothing.
    ControlKernelPathService(true);
    if (KernelPathReplacesPreload()) {
        // The service manages every program: the module leaves the preload list, and an
        // earlier registration's line goes as at an uninstall.
        if (const std::string failure = TakeOutRegistration(CatalogLocation::Default());
            !failure.empty())
            throw std::runtime_error(failure);
        std::printf("The kernel path service manages every program: the provider module is "
                    "not preloaded\n");
    } else {
        RemoveProviderEntries();
        InstallProviderEntries();
        // A reorder that failed leaves the entries without effect; the installer says why
        // rather than report success.
        if (const std::string problem = ProviderProblem(); !problem.empty())
            throw std::runtime_error(problem);
    }
    WriteSetting("general", "path", ProgramFolder());
    WriteSetting("", "version", GetVersionText());
}

// Says each thing it took out: the autostart entry, the catalog entries, the preload
// lines. Our preload line goes even when the catalog that put it there is lost or
// damaged; a list that can not be rewritten ends the mode with an error, after the
// running copy was told to quit.
void Uninstall(bool alreadyRunning) {
    const CatalogLocation where = CatalogLocation::Default();
    if (SetRunAtLogon(false))
        std::printf("Removed the autostart entry %s\n", AutostartEntryPath().c_str());
    const std::string failure = TakeOutRegistration(where);
    ControlKernelPathService(false);
    if (alreadyRunning)
        SendToRunningCopy(ControlRequest::Shutdown);
    if (!failure.empty())
        throw std::runtime_error(failure);
}

// The running copy's side of the control endpoint. Only the copy that holds the lock
// serves it: a copy started beside it must not take the first one's messages.
std::unique_ptr<NetConEndpoint> ServeControl(TxoFrontend& frontend) {
    try {
        return ServeControlEndpoint(ControlEndpointPath(), [&frontend](ControlRequest request) {
            if (request == ControlRequest::Activate)
                frontend.Activate();
            else
                frontend.Shutdown();
        });
    } catch (const std::exception& e) {
        LogError(std::string("control endpoint: ") + e.what());
        return nullptr;
    }
}

// A start-up switch; a stored value that is no Boolean counts as the default, so a bad
// value never keeps the program from starting.
bool ReadStartupSwitch(const char* name) {
    try {
        return ReadSetting("general", name, false);
    } catch (const std::exception&) {
        return false;
    }
}

// LoadSettings for the start and for the watcher: a failure is logged, and the run goes on
// with what was applied before it.
void ApplySettings() {
    try {
        LoadSettings();
    } catch (const std::exception&) {
        LogError("load settings");
    }
}

void FinishStartup(TxoFrontend& frontend) {
    // The data folder's schemes are the ones read and edited; the first run gets the
    // shipped ones.
    InstallShippedSchemes();
    ApplySettings();
    frontend.RouteApplicationQuery(*Core().NetCon);
    frontend.DockViews();
    if (ReadStartupSwitch("startminimized"))
        frontend.StartMinimized();
}

int NormalRun(int& argc, char** argv, TxoInstanceLock& lock, const FrontendFactory& makeFrontend) {
    std::unique_ptr<TxoFrontend> frontend = makeFrontend();
    CoreObjects& core = Core();
    core.Frontend = frontend.get();
    frontend->InitApplication(argc, argv);
    {
        // A terminating signal ends the loop like a close for good, so every record is
        // saved and the lock released in the usual order.
        TxoTerminationSignals signals([&frontend] { frontend->Shutdown(); });

        OwnedCoreObjects owned;
        // What vqreg, an import or another copy changes in the registry from now on applies
        // within a second, once the loop runs.
        TxoSettingsWatcher watcher(ApplySettings);
        CreateCoreObjects(*frontend, owned);
        frontend->CreateWindows();
        FinishStartup(*frontend);

        // Programs are managed from the first window on: the splash and the provider
        // check's message boxes run the loop that serves the link, its applications and
        // settings loaded and its questions routed.
        if (!ReadStartupSwitch("no-splash"))
            frontend->ShowSplash();
        CheckProvider(*frontend);
        // Last, so that an uninstall that finds this copy running comes after the check
        // (which would register the module again) and its request to quit is served.
        std::unique_ptr<NetConEndpoint> control;
        if (lock.Held())
            control = ServeControl(*frontend);

        frontend->Run();

        control.reset();
        ReleaseCoreObjects(*frontend, owned);
    }
    frontend->DestroyWindows();
    core.Frontend = nullptr;
    frontend.reset();
    lock.Release();
    // Records that could not be saved were reported on standard error and in the log; the
    // exit code says so too, so that a session manager or script notices.
    return RecordsLost() > 0 ? 1 : 0;
}

} // namespace

CoreObjects& Core() {
    static CoreObjects core;
    return core;
}

int RunVaquor(int argc, char** argv, const FrontendFactory& makeFrontend) {
    QCoreApplication::setApplicationName("Vaquor");
    const std::string first = argc > 1 ? argv[1] : "";

    TxoInstanceLock lock;
    const bool alreadyRunning = !lock.Acquire();
    if (alreadyRunning && first.empty()) {
        SendToRunningCopy(ControlRequest::Activate);
        return 0;
    }

    InitPaths();
    if (first == "install") {
        Install();
        return 0;
    }
    if (first == "uninstall") {
        Uninstall(alreadyRunning);
        return 0;
    }
    // Whatever their runtime folders, two copies must not share a data folder.
    TxoInstanceLock dataLock;
    MakeFolders(HomeFolder());
    if (!dataLock.Acquire(DataLockFilePath()))
        throw std::runtime_error("another copy of vaquor uses the data folder " + HomeFolder());
    return NormalRun(argc, argv, lock, makeFrontend);
}

} // namespace vq
