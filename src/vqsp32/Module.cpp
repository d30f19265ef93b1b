// Load and unload of the module in its host process.

#include "vqsp32/Channel.h"
#include "vqsp32/Real.h"

namespace {

__attribute__((constructor)) void ModuleLoaded() {
    vq::sp::Real();
    vq::sp::InitProcess();
    vq::sp::InstallForkHandlers();
}

__attribute__((destructor)) void ModuleUnloaded() {
    vq::sp::OnProcessExit();
}

} // namespace
