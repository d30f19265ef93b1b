#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace vq {

// Starts `program` with `args` (argv[1..]) through posix_spawn: no shell, the caller's
// environment and folder, no file descriptors but 0, 1 and 2. `searchPath` looks the
// program up in PATH. Returns the process id, or -errno when it could not start.
pid_t SpawnProgram(const std::string& program, const std::vector<std::string>& args,
                   bool searchPath = false);

// Waits for the process without time limit; its exit code (128 + signal when killed).
int WaitProgram(pid_t pid);

// Lets a thread reap the process when it ends, so no zombie is left behind.
void ReapInBackground(pid_t pid);

} // namespace vq
