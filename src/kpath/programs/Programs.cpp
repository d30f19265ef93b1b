#include "kpath/programs/Programs.h"

namespace vq::kpath {

std::unique_ptr<Kernel> LoadPrograms(const std::string&, std::string& error) {
    error = "the kernel path's programs are not built yet";
    return nullptr;
}

} // namespace vq::kpath
