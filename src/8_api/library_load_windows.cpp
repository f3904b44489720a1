// Start-up of PrismoraSDK.dll.  The process-wide objects are function-local
// statics made on first use; DllMain tells the library that it is a DLL and
// when its unloading is part of the process's exit (1_common/module.h
// explains why that matters), and runs the load step (library_load.h).
#include "1_common/module.h"
#include "8_api/library_load.h"

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            prismora::module::recordLoaded(instance);
            // No per-thread notifications are needed.
            ::DisableThreadLibraryCalls(instance);
            prismora::loadLibrary();
            break;
        case DLL_PROCESS_DETACH:
            // reserved is non-null when the process is exiting (as opposed
            // to FreeLibrary); the other threads have been ended then.
            if (reserved != nullptr) prismora::module::recordProcessExit();
            break;
        default: break;
    }
    return TRUE;
}
