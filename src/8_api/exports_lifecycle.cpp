// Lifecycle and logging exports.
#include "PrismoraSDK.h"
#include "8_api/export_frame.h"

#include <atomic>

using namespace prismora;

namespace {
std::atomic<SpecLogFunc> gLogFunction{nullptr};
}

extern "C" {

SPEC_API int Spec_Init(void) {
    guarded(0, [] {
        SpecLogWrite("Spec_Init");
        return 0;
    });
    return SPEC_SUCCESS;
}

SPEC_API int Spec_Uninit(void) {
    guarded(0, [] {
        SpecLogWrite("Spec_Uninit");
        return 0;
    });
    return SPEC_SUCCESS;
}

SPEC_API int Spec_GetDLLVersion(int* major, int* minor) {
    if (major) *major = SPEC_VERSION_MAJOR;
    if (minor) *minor = SPEC_VERSION_MINOR;
    return SPEC_SUCCESS;
}

SPEC_API SpecLogFunc Spec_Log_SetFunc(SpecLogFunc f) { return gLogFunction.exchange(f); }

SPEC_API int SpecExt_SetLogSink(SpecExtLogSink sink, void* context) {
    setLogSink(sink, context);
    return SPEC_SUCCESS;
}

}  // extern "C"
