#include "1_common/module.h"

#include "1_common/platform.h"

#include <atomic>

namespace prismora::module {
namespace {

std::atomic<void*> loadedModule{nullptr};
std::atomic<bool> exiting{false};

}  // namespace

void recordLoaded(void* moduleHandle) { loadedModule.store(moduleHandle); }
void recordProcessExit() { exiting.store(true); }
bool processExiting() { return exiting.load(); }

ModulePin::ModulePin() {
    // Only a loaded DLL is pinned (not a program the library is linked into).
    if (loadedModule.load() == nullptr) return;
    handle_ = platform::pinModule();
}

ModulePin::~ModulePin() { platform::unpinModule(handle_); }

}  // namespace prismora::module
