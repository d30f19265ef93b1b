#pragma once

// This program's two entries in the provider catalog: the hidden layered entry that stands
// for the provider module, and the chain entry that routes the first TCP provider through
// it and takes that provider's place in the order.

#include "platform/Catalog.h"

#include <string>
#include <vector>

namespace vq {

// The layered entry, named "VQ Manager".
extern const Guid LayeredGuid;
// The chain entry, named "VQ Managed " + the name of the entry it replaces.
extern const Guid ChainGuid;

// Takes out both entries; true when both were there and went. Callers ignore the result.
bool RemoveProviderEntries(const CatalogLocation& where = CatalogLocation::Default());
// Installs the layered entry made from `templateEntry` with the module ProviderPath().
bool InstallLayeredEntry(const TCatalogEntry& templateEntry,
                         const CatalogLocation& where = CatalogLocation::Default());
// Why this program's module may not be registered in `where`, or empty text when it may. A
// build tree is rebuilt and removed under the feet of every program that loads its module,
// so its module goes only into a preload list of the caller's choosing, never into the
// machine's or the session's own (CatalogLocation::SystemPreloadList).
std::string RegistrationProblem(const CatalogLocation& where = CatalogLocation::Default());
// Installs both entries in front of the first TCP provider; first raises the
// RegistrationProblem, if any. Raises std::runtime_error with
// the reason; entries installed before the failure stay (callers remove old entries first).
void InstallProviderEntries(const CatalogLocation& where = CatalogLocation::Default());
// True when the first TCP entry is a chain whose element just above its base provider is
// our layered entry, and the catalog's preload line is in force.
bool IsProviderInstalled(const CatalogLocation& where = CatalogLocation::Default());
// Whether the catalog says this program's module was registered: either entry is there,
// or the catalog can not be read. False for a catalog that never held them (a first start)
// or that an uninstall emptied of them.
bool IsProviderRegistered(const CatalogLocation& where = CatalogLocation::Default());
// Takes this program's module out of the preload list even when the catalog is lost or
// damaged: every line that names a module file of ours and nothing else. Returns the lines
// taken out; raises std::runtime_error when the list can not be rewritten.
std::vector<std::string>
RemoveProviderPreload(const CatalogLocation& where = CatalogLocation::Default());
// Why the entries are not in force, for the error log and the installer; empty when they
// are.
std::string ProviderProblem(const CatalogLocation& where = CatalogLocation::Default());

} // namespace vq
