#include "kpath/programs/Programs.h"

namespace vq::kpath {

// Built where the kernel's BTF was missing (see CMakeLists.txt).
std::unique_ptr<Kernel> LoadPrograms(const std::string&, std::string& error) {
    error = "this build has no BPF programs: the build machine had no kernel BTF "
            "(/sys/kernel/btf/vmlinux)";
    return nullptr;
}

} // namespace vq::kpath
