#pragma once

// Which icon the desktop shows for a program: its desktop entries (the .desktop files under
// $XDG_DATA_HOME/applications and the "applications" folders of $XDG_DATA_DIRS) name an
// icon, and the icon theme's folders hold its pictures. Only names and files here; the
// windows load the pictures.

#include <map>
#include <string>
#include <vector>

namespace vq {

class TDesktopEntries {
public:
    // Reads every entry once. Where two folders hold an entry of the same name, the one
    // read first (the user's, then $XDG_DATA_DIRS in order) counts, as on the desktop.
    TDesktopEntries();

    // The Icon value of the entry for this executable, or empty text: first an entry whose
    // Exec or TryExec starts this very file (names resolved through PATH and links), then
    // one whose StartupWMClass is the executable's file name, then one whose own file name
    // (without ".desktop", or its last dotted part) is; names compare without regard to case.
    std::string IconName(const std::string& executable) const;

private:
    struct Entry {
        std::string icon, wmClass, id;
        std::vector<std::string> programs; // resolved Exec and TryExec
    };
    void Read(const std::string& file, const std::string& id);
    std::vector<Entry> entries_;
    std::map<std::string, size_t> byProgram_; // resolved program -> first entry
};

// The picture files of an icon: an absolute path when it is a file; otherwise the name's
// files in the "hicolor" theme (every size, the largest first) and in the "pixmaps" folders
// of $XDG_DATA_HOME and $XDG_DATA_DIRS. Empty when there are none.
std::vector<std::string> IconFiles(const std::string& icon);

} // namespace vq
