#pragma once

// What vqrun can tell from a program file before it starts it: programs that make their
// system calls themselves never reach the provider module, and their users should know.

#include <string>

namespace vq::sp {

enum class ElfKind {
    Dynamic, // goes through the C library: the module sees its sockets
    Static,  // statically linked: the module is never loaded into it
    Go,      // a Go program: its network calls bypass the C library, cgo or not
    Unknown, // not an ELF file we can read (a script, another format, unreadable)
};

ElfKind ReadElfKind(const std::string& path);

// The program that execvp would run for name: name itself when it holds a slash, else the
// first executable match on PATH; empty when there is none.
std::string FindProgram(const std::string& name);

} // namespace vq::sp
