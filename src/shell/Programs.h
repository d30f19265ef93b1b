#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace vq {

// Raised when a program can not be started.
class RunProgramError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Starts a program. `parameters` is split at blanks into arguments (double quotes group a
// blank-holding argument); no shell sees it. With `wait`, returns the program's exit
// code once it ends; otherwise 0 at once (the program is reaped when it ends). The show
// state is the window manager's business here and is accepted for callers' sake only.
// Raises RunProgramError "Failed to excecute program <path>. Error Code <errno>".
int RunProgram(const std::string& path, bool wait, const std::string& parameters = {},
               int showState = 5);

// Opens a web address in the browser: only http and https addresses with a host are
// opened, anything else is ignored. No result, no error.
void OpenURL(const std::string& address);
// True for the addresses OpenURL opens.
bool IsWebAddress(const std::string& address);

// Who opens an address. The default starts xdg-open with the address as its one
// argument; the windowed start-up may install the desktop's own opener, tests a recorder.
// An empty function restores the default.
using UrlOpener = std::function<void(const std::string& address)>;
void SetUrlOpener(UrlOpener opener);

} // namespace vq
