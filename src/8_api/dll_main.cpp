// Module start-up of PrismoraSDK.dll.  The process-wide objects are
// function-local statics made on first use; DllMain only tells the library
// that it is a DLL and when its unloading is part of the process's exit
// (1_common/module.h explains why that matters).  In the Linux library and
// in programs that link the library's objects this function is never called.
#ifdef _WIN32
#include "1_common/module.h"

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            prismora::module::recordLoaded(instance);
            // No per-thread notifications are needed.
            ::DisableThreadLibraryCalls(instance);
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
#endif
