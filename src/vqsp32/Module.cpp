// Load and unload of the module in its host process.

#include "vqsp32/Process.h"

namespace {

// Nothing runs at load: the fork handlers are registered when the module is first used.
__attribute__((destructor)) void ModuleUnloaded() {
    vq::sp::OnProcessExit();
}

} // namespace
