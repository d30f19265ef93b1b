#pragma once

// The block files <runtime>/zelk<n> of a line. A block is created only once the line is
// connected, and its space is allocated for real before it is mapped (a full filesystem
// leaves the host unmanaged instead of faulting later).
//
// A line holds an exclusive flock on its blocks for as long as the process uses them, so a
// block left behind by a killed process (or lost in an exec) is unlocked and the next
// process that connects removes it.

#include <cstddef>

namespace vq::sp {

struct Line;

// Block 0, the one every request uses; false when it cannot be had.
bool OpenFirstBlock(Line& line);
// Opens the extra report blocks once (as many as can be had).
void OpenReportBlocks(Line& line);
// Closes the line's blocks from block `from` on; with unlinkFiles their files go too.
void DropBlocks(Line& line, int from, bool unlinkFiles);
// Unmaps the line's blocks and forgets them without closing anything (a forked child: the
// descriptors are closed elsewhere, the files stay the parent's).
void ForgetBlocks(Line& line);
// Writes a record into block k.
bool WriteBlock(Line& line, int k, const void* record, size_t size);
// Removes blocks that no living process holds (once per process).
void SweepLeftovers();

} // namespace vq::sp
