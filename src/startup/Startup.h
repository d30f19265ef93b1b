#pragma once

// The program's start: the mode from the command line, the single-instance rule, the core
// objects in their order, the settings, the loop and the shut-down in its order.

#include "startup/Frontend.h"

#include <functional>
#include <memory>

namespace vq {

class TxoAdapterList;
class TxoEventLogger;
class TxoNetCon;
class TxoUpdater;

// Process-wide references to the core objects. Each is set when its object is created and
// cleared when it is released, so code that runs later (windows being destroyed) can tell
// that an object is gone.
struct CoreObjects {
    TxoAdapterList* AdapterList = nullptr;
    TxoNetCon* NetCon = nullptr;
    TxoFrontend* Frontend = nullptr;
    TxoEventLogger* EventLogger = nullptr; // null when "events.log" could not be opened
    TxoUpdater* Updater = nullptr;
};
CoreObjects& Core();

using FrontendFactory = std::function<std::unique_ptr<TxoFrontend>()>;

// Runs the program: "install", "uninstall", or the normal run with the front end that
// `makeFrontend` creates. Returns the exit code (0 whenever a mode ends normally). Errors
// of the install and uninstall steps and of the provider repair are raised to the caller.
int RunVaquor(int argc, char** argv, const FrontendFactory& makeFrontend);

} // namespace vq
