#pragma once

// The calling thread's block files <runtime>/zelk<n>. A block is created only once the
// thread is connected, its space is allocated for real before it is mapped (a full
// filesystem leaves the thread unmanaged instead of faulting later), and the thread's
// clean-up is registered with it.
//
// Each thread holds an exclusive flock on its blocks for as long as it uses them, so a block
// left behind by a killed process (or by threads lost in an exec) is unlocked and the next
// process that connects removes it.

#include <cstddef>

namespace vq::sp {

// Block 0, the one every request uses; false when it cannot be had.
bool OpenFirstBlock();
// Opens the extra report blocks once (as many as can be had).
void OpenReportBlocks();
// Closes this thread's blocks from block `from` on; with unlinkFiles their files go too.
void DropBlocks(int from, bool unlinkFiles);
// Writes a record into block k.
bool WriteBlock(int k, const void* record, size_t size);
// Removes blocks that no living thread holds (once per process).
void SweepLeftovers();

} // namespace vq::sp
