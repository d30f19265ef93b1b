#pragma once

// The module's own descriptors (the connections of its lines to the controller and their block
// files), registered process-wide so that a forked child can close what it inherited and
// an ending process can remove its block files without formatting or blocking.
//
// The program may close any of them under us (close_range, a raw system call) and reuse
// the number. Every use and every close is therefore preceded by a check that the number
// still names the file we opened.

#include <cstdint>

#include "vqsp32/FdTable.h"

namespace vq::sp {

// Registers fd (with the block file's path, or null for a connection); the entry's handle,
// or -1 when the registry is full (the caller then does without the descriptor).
int InternalAdd(int fd, const Identity& identity, const char* path);
// True while fd still names the registered file.
bool InternalValid(int handle);
// Closes fd when it is still ours and forgets it; with unlinkPath, removes its file too.
void InternalClose(int handle, bool unlinkPath);

// After fork, in the child: closes every inherited descriptor of the parent's (after the
// identity check) and forgets them; their files stay the parent's.
void InternalAfterForkChild(int32_t parentPid);
// At the end of the process: removes the block files of this process (async-signal-safe).
void InternalUnlinkAll(int32_t pid);

} // namespace vq::sp
