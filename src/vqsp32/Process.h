#pragma once

// The host process as the module sees it: its id, executable and runtime folder (all read
// on first need, never at load), whether the module may act in it at all, and its life:
// fork, vfork children, thread and process end. The first call of Process() comes before
// the module keeps any state, and registers the fork handlers.

#include <cstdint>

namespace vq::sp {

struct ProcessInfo {
    int32_t pid;
    char exePath[1024];
    char runtime[512];
    bool runtimeOk; // the folder's name fits
    bool passive;   // a set-user-id program run by another user: the module stays out
    // Limits that vqrun gave this process for its run (bytes per second, 0 none) and its
    // priority (-1 none); runLimits when any is set.
    int32_t runDownload, runUpload, runPriority;
    bool runLimits;
};
const ProcessInfo& Process();

// The kernel's pid of the caller. It differs from Process().pid only in a vfork child (or
// any child before the module's fork handler ran), which must never act for its parent.
int32_t CurrentPid();
bool ActingForAnother();

// True when the runtime folder is a real folder (no symlink) of the user's with mode 0700.
bool RuntimeFolderTrusted();

// Monotonic clock and sleeping.
int64_t NowMs();
int64_t NowUs();
void SleepMs(int ms);
// A wait inside a call of the program's (pacing): it keeps the kernel's rule for signals.
// False when a signal whose handler was set without SA_RESTART ended it early (the call then
// ends with EINTR); after other signals, and across a stop, it goes on to its end. Where that
// rule cannot be had (a kernel before 5.16, a seccomp filter) it goes on through every signal.
bool PaceSleepMs(int ms);
// Whether the module may make system calls of its own that the program would not make:
// false under a seccomp filter (which may kill the process for one), and where the pacing
// sleep had to fall back to the plain way (a kernel before 5.16).
bool Unfiltered();

// The kernel path manages every socket of this process: the module stepped aside for good
// (told once, by the controller's answer to its hello). A forked child inherits it; an exec
// starts a new image that asks again.
bool Aside();
void StepAside();
// A child forked after the step aside still owes the controller the run limits that vqrun
// gave (they are its own instance's): OwesLimits() is one load; TakeOwedLimits() is true
// once, in such a child.
bool OwesLimits();
bool TakeOwedLimits();

// The exit paths: both first tell what the process's open sockets moved since their last
// exchange; a normal end then drains and closes the connection, _exit only removes block
// files. (The fork handlers are registered with the first use of Process().)
void OnProcessExit();
void OnFastExit();
// Before an exec: what the open sockets moved since their last exchange is told, as at the
// end; a process that never used the module looks at nothing.
void OnExec();

} // namespace vq::sp
