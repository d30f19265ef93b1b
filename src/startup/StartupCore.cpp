#include "startup/StartupCore.h"

#include "platform/AdapterList.h"
#include "platform/Paths.h"
#include "provider/KernelCgroup.h"
#include "provider/KernelLink.h"
#include "provider/LSPInstall.h"
#include "provider/NetCon.h"
#include "services/EventLogger.h"
#include "services/InstallBandwidthTester.h"
#include "services/Updater.h"
#include "shell/ErrorLog.h"
#include "startup/Frontend.h"
#include "startup/KernelPathService.h"
#include "startup/Startup.h"

#include <cstdio>
#include <sys/resource.h>

namespace vq {
namespace {

// Every provider process holds a few connections and every recently used block an open
// file, and the endpoint serves as many connections as this limit leaves room for: the
// default soft limit of 1024 descriptors would run out long before the hard one.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            LogError("can not raise the descriptor limit");
    }
}

} // namespace

const char* const kProviderChangedText =
    "Your network settings has been changed and VQ system module is\rnot loaded, this may be "
    "caused by a protection(anti-virus,\rfirewall, anti-spyware) software on your system or "
    "another\rproduct conflicting with VQ. VQ will now fix network settings";
const char* const kProviderRestoredText =
    "Setttings are now restored, if this problem repeats please\rsend a problem report using "
    "help menu in VQ and if there is,\rcontact vendor of the newly installed software. System"
    "\rrestart recommended.";
const char* const kProviderNotFixedText =
    "Settings can not be fixed, please send problem report using help menu.";

OwnedCoreObjects::OwnedCoreObjects() = default;
OwnedCoreObjects::~OwnedCoreObjects() {
    // Reached with objects left only when start-up was cut short by an error.
    Core().Updater = nullptr;
    Core().EventLogger = nullptr;
    Core().NetCon = nullptr;
    Core().AdapterList = nullptr;
}

void CheckProvider(TxoFrontend& frontend) {
    // A build tree registers nothing in the machine's or session's preload list; it says so
    // and runs without the check (programs under vqrun are managed all the same).
    if (const std::string problem = RegistrationProblem(); !problem.empty()) {
        std::fprintf(stderr, "vaquor: %s\n", problem.c_str());
        return;
    }
    if (IsProviderInstalled())
        return;
    // Left out on purpose: the kernel path's service manages every program of the machine.
    if (KernelPathReplacesPreload())
        return;
    // Never registered (a first start, or one after an uninstall): nothing was broken, so
    // the module is registered without a word of repair.
    if (!IsProviderRegistered()) {
        InstallProviderEntries();
        if (IsProviderInstalled()) {
            const CatalogLocation where = CatalogLocation::Default();
            if (InstalledTree())
                std::fprintf(stderr, "vaquor: the provider module is registered in %s\n",
                             where.PreloadList.c_str());
            else
                std::fprintf(stderr,
                             "vaquor: the provider module of this build tree is registered in "
                             "%s only; programs started through vqrun are managed\n",
                             where.PreloadList.c_str());
            return;
        }
        if (const std::string problem = ProviderProblem(); !problem.empty())
            LogError(problem);
        frontend.ShowMessage(MessageKind::Error, kProviderNotFixedText);
        return;
    }
    frontend.ShowMessage(MessageKind::Warning, kProviderChangedText);
    RemoveProviderEntries();
    InstallProviderEntries();
    if (IsProviderInstalled())
        frontend.ShowMessage(MessageKind::Information, kProviderRestoredText);
    else {
        if (const std::string problem = ProviderProblem(); !problem.empty())
            LogError(problem);
        frontend.ShowMessage(MessageKind::Error, kProviderNotFixedText);
    }
}

void CreateCoreObjects(TxoFrontend& frontend, OwnedCoreObjects& owned) {
    CoreObjects& core = Core();
    owned.AdapterList = std::make_unique<TxoAdapterList>();
    core.AdapterList = owned.AdapterList.get();

    frontend.CreateIconCache();
    owned.IconCache = true;

    // Every system node from now on measures with the real tester.
    InstallBandwidthTester();
    RaiseDescriptorLimit();
    owned.NetCon = std::make_unique<TxoNetCon>(RuntimeFolder());
    core.NetCon = owned.NetCon.get();
    owned.KernelLink = std::make_unique<TxoKernelLink>(*owned.NetCon);
    // Modules of processes that the kernel path manages step aside (one engine each).
    owned.NetCon->KernelManages = [kernel = owned.KernelLink.get()](int32_t pid) {
        return KernelPathManages(*kernel, pid);
    };

    // Refused connections are logged with or without windows. An event log that can not
    // be opened (locked by another copy, no access) costs the log, not the program.
    try {
        MakeFolders(HomeFolder());
        owned.EventLogger = std::make_unique<TxoEventLogger>(HomeFolder() + "events.log");
        core.EventLogger = owned.EventLogger.get();
        TxoEventLogger* logger = core.EventLogger;
        owned.NetCon->OnConnectionBlocked = [logger](TxoCSocket* socket, int action,
                                                     const TxoEndpoint& address) {
            try {
                logger->LogConnectionEvent(socket, action, address);
            } catch (const std::exception& e) {
                LogError(std::string("event log: ") + e.what());
            }
        };
    } catch (const std::exception& e) {
        LogError(std::string("event log: ") + e.what());
    }

    owned.Updater = std::make_unique<TxoUpdater>();
    core.Updater = owned.Updater.get();
    owned.Updater->ShowMessage = [&frontend](MessageKind kind, const std::string& text) {
        frontend.ShowMessage(kind, text);
    };
}

void ReleaseCoreObjects(TxoFrontend& frontend, OwnedCoreObjects& owned) noexcept {
    CoreObjects& core = Core();
    try {
        core.Updater = nullptr;
        owned.Updater.reset();
        if (owned.NetCon)
            owned.NetCon->KernelManages = nullptr;
        owned.KernelLink.reset();
        core.NetCon = nullptr;
        owned.NetCon.reset();
        if (owned.IconCache) {
            owned.IconCache = false;
            frontend.ReleaseIconCache();
        }
        core.AdapterList = nullptr;
        owned.AdapterList.reset();
        core.EventLogger = nullptr;
        owned.EventLogger.reset();
    } catch (const std::exception&) {
        LogError("Error while finalizing");
    }
}

} // namespace vq
