#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vq {

// What identifies a running process: its start time (clock ticks after boot) and its
// executable. A process id reused by another program differs in one of them.
struct ProcessIdentity {
    bool Exists = false;
    uint64_t StartTime = 0;
    std::string Exe; // empty when not readable (another user's process, a zombie)
    // The kernel named the executable " (deleted)": removed or replaced on disk since the
    // process started. Exe is the name without that suffix.
    bool ExeDeleted = false;
};

ProcessIdentity ReadProcessIdentity(int32_t pid);
// The same in two steps, for a caller that needs the start time only at times: the
// executable alone (one readlink; Exists and StartTime unset), then the rest.
ProcessIdentity ReadProcessExe(int32_t pid);
void CompleteIdentity(int32_t pid, ProcessIdentity& identity);
// Whether a process of that id exists (a zombie too). Needs no file descriptor, so it
// answers right even when the program has none left.
bool ProcessExists(int32_t pid);
// The process's command line, its arguments joined by spaces, at most about 2000
// characters (longer ones end in "..."); control characters show as "?". Empty when it
// can not be read.
std::string ReadCommandLine(int32_t pid);

// The main window of a process (0: none) and a window's title, from the desktop's window
// list. Tests put their own lookups in place; nullptr restores the desktop's.
void SetWindowLookup(std::function<uint64_t(int32_t pid)> mainWindow,
                     std::function<std::string(uint64_t window)> windowText);
uint64_t FindMainWindow(int32_t pid);
std::string MainWindowText(uint64_t window);

} // namespace vq
