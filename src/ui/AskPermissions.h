#pragma once

#include <functional>
#include <vector>

namespace vq {

class TxoCApplication;
struct TQueryCause;

// The applications whose permission prompt is open at this moment (not owned), in the
// order the prompts opened.
extern std::vector<TxoCApplication*> PendingApps;

// The link's question about an undecided application (forced false), and the traffic
// view's "Permissions" command (forced true). Applies the default permissions silently when
// they are configured and the call is not forced; otherwise opens the application's prompt
// (one per application; a later question for it only joins the open one). Never waits:
// `decided` runs once the application is decided, at once when defaults were given, or
// when the program closes for good. Each prompt's answer releases its own waiters at once,
// whatever other prompts stay open. `cause`, when given, tells the prompt which process
// and connection asked.
void AskApplicationPermissions(TxoCApplication* application, bool forced,
                               std::function<void()> decided = {},
                               const TQueryCause* cause = nullptr);

// Called whenever the number of open prompts changes (the main window shows it).
extern std::function<void()> OnPendingChanged;

// The program is closing for good: every open prompt is released (its application stays
// undecided) and its waiters run, and no new prompt opens. Undone by ResumePermissionWaits.
void EndPermissionWaits();
void ResumePermissionWaits();

} // namespace vq
