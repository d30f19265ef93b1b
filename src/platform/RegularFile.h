#pragma once

// Opening the program's own files without ever blocking on them. Whatever stands under a
// file's name (another program, a mistake, a hostile process of the user may have put a
// FIFO, a device or a folder there) must not hang start-up or be read as data.

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace vq {

// open() with O_NONBLOCK and O_CLOEXEC added; a name that is not a regular file is closed
// again and answered -1 with errno ENOTSUP. Symbolic links are followed.
int OpenRegularFile(const std::string& path, int flags, mode_t mode = 0600);

// Whether a name is free or a regular file (a symbolic link counts as what it leads to).
// False, with errno ENOTSUP, for a FIFO, device, socket or folder.
bool RegularOrMissing(const std::string& path);

// Reads a whole regular file (see OpenRegularFile). 0, ENOENT when missing, or errno.
int ReadWholeFile(const std::string& path, std::string& text);
// Reads what is left of an open descriptor and closes it. 0, errno, or EFBIG when more than
// maxSize bytes came; text is empty unless it answers 0.
int ReadToEnd(int fd, uint64_t maxSize, std::string& text);
// Writes a file through a temporary file in the same folder and a rename, creating the
// folder when needed; the file gets `mode`, or keeps the mode it had and, where the caller
// may give it, its owner and group. 0 or errno.
int WriteFileAtomic(const std::string& path, const std::string& text, mode_t mode);

// What went wrong, for messages: strerror, or "not a regular file" for ENOTSUP.
std::string OpenErrorText(int error);

} // namespace vq
