#pragma once

// This program's two entries in the provider catalog: the hidden layered entry that stands
// for the provider module, and the chain entry that routes the first TCP provider through
// it and takes that provider's place in the order.

#include "platform/Catalog.h"

#include <string>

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
// Installs both entries in front of the first TCP provider. Raises std::runtime_error with
// the reason; entries installed before the failure stay (callers remove old entries first).
void InstallProviderEntries(const CatalogLocation& where = CatalogLocation::Default());
// True when the first TCP entry is a chain whose element just above its base provider is
// our layered entry, and the catalog's preload line is in force.
bool IsProviderInstalled(const CatalogLocation& where = CatalogLocation::Default());
// Why the entries are not in force, for the error log and the installer; empty when they
// are.
std::string ProviderProblem(const CatalogLocation& where = CatalogLocation::Default());

} // namespace vq
