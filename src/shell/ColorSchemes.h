#pragma once

// The colour schemes of the graphs that ship with the program, and their copies in the
// data folder's "config/", which are the ones the program reads and the settings dialog
// edits.

#include <string>

namespace vq {

// The data folder's scheme folder, with a trailing '/'.
std::string SchemeFolder();

// The folder of the shipped schemes, with a trailing '/': "config/" beside the executable
// (the build tree), else "share/vaquor/config/" of the installed tree. Empty when neither
// exists.
std::string ShippedSchemeFolder();

// Copies the shipped schemes into `target`: every one when `target` does not exist yet
// (the first run), afterwards only "default" when it is missing, because the settings
// dialog never deletes that one and every start loads it unless another is chosen. An
// existing file is never replaced. Never raises: a scheme that can not be copied is
// written to the error log and left out.
void InstallShippedSchemes(const std::string& shipped, const std::string& target);
// The same from ShippedSchemeFolder() into SchemeFolder().
void InstallShippedSchemes();

} // namespace vq
