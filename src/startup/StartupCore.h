#pragma once

// The core objects of the normal run, created and released in their fixed orders.

#include <memory>

namespace vq {

class TxoAdapterList;
class TxoEventLogger;
class TxoFrontend;
class TxoKernelLink;
class TxoNetCon;
class TxoUpdater;

// Owns the core objects; Core() holds the references. Members are declared in creation
// order, so an error that unwinds start-up releases them in reverse.
struct OwnedCoreObjects {
    std::unique_ptr<TxoAdapterList> AdapterList;
    bool IconCache = false;
    std::unique_ptr<TxoNetCon> NetCon;
    // The kernel path's end of the link; it serves the tree of NetCon.
    std::unique_ptr<TxoKernelLink> KernelLink;
    std::unique_ptr<TxoEventLogger> EventLogger;
    std::unique_ptr<TxoUpdater> Updater;

    OwnedCoreObjects();
    ~OwnedCoreObjects();
};

// The texts of the provider check's three message boxes.
extern const char* const kProviderChangedText;
extern const char* const kProviderRestoredText;
extern const char* const kProviderNotFixedText;

// Checks the provider's catalog entries. Entries that were never registered are
// registered, said on standard error only; entries in the catalog that are not in force
// are repaired, telling the user with the front end's message boxes. An error raised by
// the registration or the repair is not caught.
void CheckProvider(TxoFrontend& frontend);

// The adapter list, the icon cache, the link object (whose endpoint serves from now on,
// whenever the loop runs, a message box's included), the kernel path's link (connected
// when the service runs, tried again every few seconds when not), the event logger and the
// updater.
void CreateCoreObjects(TxoFrontend& frontend, OwnedCoreObjects& owned);
// The updater, the kernel path's link, the link object (with the whole tree, each record saved),
// the icon cache, the adapter list and the event logger, in that order. An error goes to the error
// log as "Error while finalizing".
void ReleaseCoreObjects(TxoFrontend& frontend, OwnedCoreObjects& owned) noexcept;

} // namespace vq
