// Load and unload of the module in its host process.

#include "vqsp32/Process.h"

namespace {

// Nothing is looked up at load: a process that never uses a socket pays for no more than
// the fork handlers.
__attribute__((constructor)) void ModuleLoaded() {
    vq::sp::InstallForkHandlers();
}

__attribute__((destructor)) void ModuleUnloaded() {
    vq::sp::OnProcessExit();
}

} // namespace
