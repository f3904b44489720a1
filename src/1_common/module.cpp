#include "1_common/module.h"

#include <atomic>

#ifdef _WIN32
#include <windows.h>
#endif

namespace prismora::module {
namespace {

std::atomic<void*> loadedModule{nullptr};
std::atomic<bool> exiting{false};

}  // namespace

void recordLoaded(void* moduleHandle) { loadedModule.store(moduleHandle); }
void recordProcessExit() { exiting.store(true); }
bool processExiting() { return exiting.load(); }

#ifdef _WIN32
ModulePin::ModulePin() {
    if (loadedModule.load() == nullptr) return;
    // A new reference to the module that contains this code.
    HMODULE module = nullptr;
    if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                             reinterpret_cast<LPCWSTR>(&recordLoaded), &module))
        handle_ = module;
}

ModulePin::~ModulePin() {
    if (handle_ != nullptr) ::FreeLibrary(static_cast<HMODULE>(handle_));
}
#else
ModulePin::ModulePin() = default;
ModulePin::~ModulePin() = default;
#endif

}  // namespace prismora::module
