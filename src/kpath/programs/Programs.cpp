#include "kpath/programs/Programs.h"

#include "kpath/programs/BpfKernel.h"

namespace vq::kpath {

std::unique_ptr<Kernel> LoadPrograms(const std::string& cgroupPath, std::string& error) {
    return BpfKernel::Load(cgroupPath, error);
}

} // namespace vq::kpath
