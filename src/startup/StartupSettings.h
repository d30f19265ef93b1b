#pragma once

// Loading the settings into the running objects: at start-up, again by the settings
// dialog after "OK" and "Apply", and whenever another writer changed the registry.

#include "model/Application.h"

#include <string>

namespace vq {

class TxoAdapterList;
class TxoNetConBase;

// Unknown applications get DefaultPermissions without being asked while
// ApplyDefaultPermissions is set ("Defact" = 1 in section "Security").
extern bool ApplyDefaultPermissions;
extern TPerms DefaultPermissions;
// 07 01 01: every zone, allowed, incoming connections accepted.
constexpr TPerms kFactoryPermissions{7, 1, 1};

// The one step that applies what is stored to the running program, for whoever changed
// it: the traffic model's records first (the values of the system and of each application
// that another writer changed since the node last read or wrote them: permissions, limits,
// priority, totals, the system's bandwidth values; see TxoCSystem::ReloadRecords), then the
// network exclusions, the default permissions and the colour scheme, in that order, into
// the core objects that exist. Raises what the settings store raises.
void LoadSettings();

// One exclusion entry per address of every adapter, each from the "network" value named
// address "&" mask (default true), then "loopback_exclude" (default true).
void LoadNetworkSettings(TxoNetConBase& link, const TxoAdapterList& adapters);
// Reads "Defact" and "DefPerms" into ApplyDefaultPermissions and DefaultPermissions.
void LoadDefaultPermissions();
// The colour scheme file that "mg_scheme" in section "appearance" names.
std::string ColorSchemeFile();

// Gives an unknown application the default permissions when they apply; false otherwise.
// The application stays unknown, so it gets them again at its next check.
bool GiveDefaultPermissions(TxoCApplication& application);
// The applications that were given the default permissions for this run take the ones now
// configured (after the settings changed).
void RenewRunAnswers(TxoNetNode& system);

} // namespace vq
