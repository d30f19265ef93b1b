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

// Splits a command line's parameters into words at blanks outside double quotes; the
// quotes group a blank-holding word and are dropped ("" is an empty word). With
// `quotedEscapes`, a backslash inside quotes takes the next character as it is, as a
// desktop entry's Exec line has it; otherwise a backslash is an ordinary character.
std::vector<std::string> SplitWords(const std::string& text, bool quotedEscapes = false);

// Waits for the process without time limit; its exit code (128 + signal when killed).
int WaitProgram(pid_t pid);

// Lets a thread reap the process when it ends, so no zombie is left behind.
void ReapInBackground(pid_t pid);

} // namespace vq
