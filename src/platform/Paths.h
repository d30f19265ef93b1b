#pragma once

#include <string>

namespace vq {

// Sets the program's paths from the running executable and the environment. Called once
// at start; the getters call it themselves when it has not run yet. Tests call it again
// after changing VAQUOR_HOME.
void InitPaths();

// Folder of the running executable, with a trailing '/': files that ship with the program.
const std::string& ProgramFolder();
// Where the program writes: $VAQUOR_HOME, else $XDG_DATA_HOME/vaquor, else
// ~/.local/share/vaquor; trailing '/'. Holds registry.db, vqlg.dat, events.log, config/.
const std::string& HomeFolder();
// HomeFolder() + "data/": the session history lives here.
const std::string& DataFolder();
// The provider module: in an installed tree <prefix>/lib/<multiarch>/vaquor/libvqsp32.so,
// in the build tree the one next to the executable.
const std::string& ProviderPath();
// True when the program runs from an installed tree (see platform/InstallLayout.h), false
// in the build tree.
bool InstalledTree();
// The read-only files that ship with the program (colour schemes, help pages, icons), with
// a trailing '/': <prefix>/share/vaquor/ when installed, ProgramFolder() in the build tree.
const std::string& SharedFolder();
// Full path of the running executable.
const std::string& ExecutablePath();

// The runtime folder (no trailing slash), created with mode 0700. Throws
// std::runtime_error when it cannot be created or belongs to another user or is
// open to others.
std::string RuntimeFolder();

// Creates a folder and its parents (mode 0700 for new ones); false on failure.
bool MakeFolders(const std::string& path);

} // namespace vq
