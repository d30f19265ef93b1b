#pragma once

// The colour schemes of the graphs that ship with the program, and their copies in the
// data folder's "config/", which are the ones the program reads and the settings dialog
// edits.

#include <cstdint>
#include <string>
#include <vector>

namespace vq {

// A scheme's text: key=value lines, each ended by CR LF when written. Keys compare without
// regard to letter case and the first line with a key counts; lines of other keys, and
// lines without "=", are kept as they are.
class TxoSchemeLines {
public:
    // The most a scheme file may hold: a few dozen colour lines need a kilobyte.
    static constexpr uint64_t kMaxBytes = 1u << 20;

    // Reads a scheme file (a data file, platform/DataFile.h: no link, a regular file of at
    // most kMaxBytes). 0, ENOENT when missing, or errno; the lines are replaced only on
    // success.
    int Load(const std::string& path);
    // Writes the text whole as a data file; what stood against the rule under the name is
    // set aside and said in the error log. 0 or errno.
    int Save(const std::string& path) const;
    // The value of the first line with the key; empty when there is none.
    std::string Value(const std::string& key) const;
    // Sets the first line with the key, or adds a line.
    void SetValue(const std::string& key, const std::string& value);
    // The file's text.
    std::string Text() const;

    std::vector<std::string> Lines;
};

// Whether a name can be a scheme's file name in the scheme folder: not empty, no "/" or
// NUL, not "." or "..". A stored or typed name never leads out of the folder.
bool IsSchemeName(const std::string& name);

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
