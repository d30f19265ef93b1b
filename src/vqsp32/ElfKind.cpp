/*
 * Sorts a program file by what its ELF headers show, and finds the file that a bare program name
 * stands for on PATH. ReadElfKind looks for an interpreter among the program headers, then has
 * HasGoSection search the section names. The result stays Unknown until the program headers have
 * been read in full; after that, unreadable section data only means "not Go". FindProgram opens
 * nothing and keeps no state.
 */
#include "vqsp32/ElfKind.h"

#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace vq::sp {

namespace {

// Reads exactly size bytes at offset; false on a short or failed read.
bool ReadAt(int fd, void* buf, size_t size, uint64_t offset) {
    // pread takes a signed offset, and these offsets come from the file itself: a larger value
    // would turn negative in the cast.
    if (offset > static_cast<uint64_t>(INT64_MAX))
        return false;
    return pread(fd, buf, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

// Section names of a 64-bit ELF file that mark a Go program.
bool HasGoSection(int fd, const Elf64_Ehdr& eh) {
    // The table is read as an array of Elf64_Shdr, so the entry size must match exactly; the index
    // check guards the sections[] access below.
    if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shnum > 4096 ||
        eh.e_shstrndx >= eh.e_shnum)
        return false;
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    if (!ReadAt(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), eh.e_shoff))
        return false;
    const Elf64_Shdr& names = sections[eh.e_shstrndx];
    if (names.sh_size == 0 || names.sh_size > (1u << 20))
        return false;
    // The extra zero byte ends the last name even if the table does not, so strcmp stays inside
    // the buffer.
    std::vector<char> strings(names.sh_size + 1, '\0');
    if (!ReadAt(fd, strings.data(), names.sh_size, names.sh_offset))
        return false;
    for (const auto& s : sections) {
        if (s.sh_name >= names.sh_size)
            continue;
        const char* name = strings.data() + s.sh_name;
        if (std::strcmp(name, ".go.buildinfo") == 0 || std::strcmp(name, ".note.go.buildid") == 0)
            return true;
    }
    return false;
}

} // namespace

ElfKind ReadElfKind(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting when the path is a FIFO without a writer.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return ElfKind::Unknown;
    ElfKind kind = ElfKind::Unknown;
    Elf64_Ehdr eh;
    if (ReadAt(fd, &eh, sizeof eh, 0) && std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
        eh.e_ident[EI_CLASS] == ELFCLASS64 && eh.e_phentsize == sizeof(Elf64_Phdr) &&
        eh.e_phnum > 0 && eh.e_phnum < 4096) {
        std::vector<Elf64_Phdr> headers(eh.e_phnum);
        if (ReadAt(fd, headers.data(), headers.size() * sizeof(Elf64_Phdr), eh.e_phoff)) {
            bool interpreter = false;
            for (const auto& h : headers)
                interpreter |= h.p_type == PT_INTERP;
            // Go is tested first because a Go program can have an interpreter too.
            kind = HasGoSection(fd, eh) ? ElfKind::Go
                   : interpreter        ? ElfKind::Dynamic
                                        : ElfKind::Static;
        }
    }
    close(fd);
    return kind;
}

std::string FindProgram(const std::string& name) {
    if (name.empty())
        return {};
    if (name.find('/') != std::string::npos)
        return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        size_t end = dirs.find(':', start);
        // An empty element means the current directory: "/a::/b" tries /a, then ".", then /b.
        std::string dir = dirs.substr(start, end == std::string::npos ? end : end - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            return {};
        start = end + 1;
    }
}

} // namespace vq::sp
