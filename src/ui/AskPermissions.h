#pragma once

#include <vector>

namespace vq {

class TxoCApplication;

// The applications whose permission prompt is open at this moment (not owned).
extern std::vector<TxoCApplication*> PendingApps;

// The link's question about an undecided application (forced false), and the traffic
// view's "Permissions" command (forced true). Applies the default permissions silently when
// they are configured and the call is not forced; otherwise opens the application's prompt
// (one per application) and serves every other message, timer and prompt in a nested wait
// until the application is decided. Returns early when the program is closing for good.
void AskApplicationPermissions(TxoCApplication* application, bool forced);

// The program is closing for good: every wait for a prompt ends (its application stays
// undecided) so that the message loop can return. Undone by ResumePermissionWaits.
void EndPermissionWaits();
void ResumePermissionWaits();

} // namespace vq
