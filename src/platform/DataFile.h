#pragma once

// The one rule for every file the program keeps in its data folder (the event log, the
// error log, the session history, the colour schemes, the downloaded update). Such a file
// is never reached through a symbolic link, is a regular file of mode 0600 with no other
// name, is written whole (a temporary file and a rename) or in place under a lock, and is
// read with a size cap.
//
// Whatever stands under the name against the rule (a link, a FIFO, a folder, a device, a
// file larger than makes sense) is left untouched by readers, which refuse it, and set
// aside as NAME.bad by writers, which then start the file anew. A writer says what it set
// aside in `note` (empty when nothing was), for the caller's log: the next call finds a
// sound file, so each is said once.

#include <cstdint>
#include <string>

namespace vq {

// Opens a data file for reading (O_RDONLY, and nothing under the name is changed). -1 and
// errno: ENOENT when missing, ELOOP for a symbolic link, ENOTSUP for what is no regular
// file, EFBIG for a file larger than maxSize.
int OpenDataFileToRead(const std::string& path, uint64_t maxSize);

// Opens a data file for reading and writing, creating it when missing. What breaks the rule
// (see above; also a file with more than one name, whose writes would land in the other) is
// set aside first; an existing file is given mode 0600. -1 and errno when no sound file can
// be had.
int OpenDataFileToWrite(const std::string& path, uint64_t maxSize, std::string& note);

// Reads a whole data file of at most maxSize bytes (see OpenDataFileToRead). 0 or errno.
int ReadDataFile(const std::string& path, uint64_t maxSize, std::string& text);

// Writes a data file whole through a temporary file of mode 0600 in the same folder and a
// rename, so that a crash leaves the old file or the new one and the rename replaces
// whatever name stands there without following it. A folder or device under the name, or a
// file larger than maxSize, is set aside first. 0 or errno.
int WriteDataFile(const std::string& path, const std::string& text, uint64_t maxSize,
                  std::string& note);

// Makes a folder of the data folder (mode 0700, with its parents). A symbolic link or
// anything else that is no folder under the name is set aside first. false and errno.
bool MakeDataFolder(const std::string& path, std::string& note);

} // namespace vq
