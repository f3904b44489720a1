/* A Windows host that loads PrismoraSDK.dll at run time, starts background
 * collection on a simulated instrument and unloads the DLL:
 *
 *   unload_host DLL running     FreeLibrary while collecting returns, and
 *                               so does the process exit after it
 *   unload_host DLL terminated  Spec_TerminateDevice, then FreeLibrary
 *                               really unloads the DLL
 *   unload_host DLL reload      FreeLibrary while collecting, LoadLibrary
 *                               again: the same device is still current and
 *                               can be terminated, then the DLL unloads
 *
 * Exit status 0 on success; a hang is caught by the test's time-out. */
#include "PrismoraSDK.h"
#include "PrismoraSim.h"

#include <stdio.h>
#include <string.h>
#include <windows.h>

typedef int (*SimEnableFn)(int);
typedef int (*SimScaleFn)(double);
typedef int (*SimAttachFn)(unsigned short, unsigned short, const char*);
typedef int (*GetDevicesFn)(int, const char*, int, void**, int*);
typedef int (*HandleFn)(void*);
typedef int (*ChannelFn)(void*, int);
typedef int (*PixelsFn)(void*, int*);
typedef int (*StoreFn)(void*, double*, int*, int64_t*);

static FARPROC need(HMODULE dll, const char* name) {
    FARPROC f = GetProcAddress(dll, name);
    if (f == NULL) {
        fprintf(stderr, "unload_host: %s is not exported\n", name);
        ExitProcess(3);
    }
    return f;
}

/* Loads the DLL, attaches a simulated instrument (product id 9) and makes
 * it current; returns the device handle. */
static void* startCollecting(HMODULE dll) {
    ((SimEnableFn)(void (*)(void))need(dll, "SpecSim_Enable"))(1);
    ((SimScaleFn)(void (*)(void))need(dll, "SpecSim_SetTimeScale"))(0.05);
    if (((SimAttachFn)(void (*)(void))need(dll, "SpecSim_Attach"))(0x1C6B, 9, NULL) < 1) return NULL;
    void* handles[1] = {NULL};
    int count = 1;
    if (((GetDevicesFn)(void (*)(void))need(dll, "Spec_GetDevices"))(0, NULL, 0, handles, &count) != 0 ||
        count != 1)
        return NULL;
    void* device = handles[0];
    if (((HandleFn)(void (*)(void))need(dll, "Spec_InitializeDevice"))(device) != 0) return NULL;
    /* Channel 3 needs no samples: the thread collects from now on. */
    if (((ChannelFn)(void (*)(void))need(dll, "Spec_SetActiveChannel"))(device, 3) != 0) return NULL;
    int pixels = 0;
    ((PixelsFn)(void (*)(void))need(dll, "Spec_GetNumberOfPixels"))(device, &pixels);
    static double values[8192];
    if (pixels <= 0 || pixels > 8192) return NULL;
    StoreFn store = (StoreFn)(void (*)(void))need(dll, "SpecHL_GetCalibratedSpectraFromStore");
    for (int i = 0; i < 2000; ++i) {
        int n = 0;
        int64_t ts = 0;
        if (store(device, values, &n, &ts) == 0 && n > 0) return device;
        Sleep(10);
    }
    fprintf(stderr, "unload_host: nothing was collected\n");
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: unload_host DLL running|terminated|reload\n");
        return 2;
    }
    const char* path = argv[1];
    const char* mode = argv[2];
    const char* name = strrchr(path, '/') ? strrchr(path, '/') + 1 : path;
    if (strrchr(name, '\\')) name = strrchr(name, '\\') + 1;

    HMODULE dll = LoadLibraryA(path);
    if (dll == NULL) {
        fprintf(stderr, "unload_host: cannot load %s (%lu)\n", path, GetLastError());
        return 1;
    }
    void* device = startCollecting(dll);
    if (device == NULL) return 1;

    if (strcmp(mode, "terminated") == 0) {
        if (((HandleFn)(void (*)(void))need(dll, "Spec_TerminateDevice"))(device) != 0) return 1;
        FreeLibrary(dll);
        if (GetModuleHandleA(name) != NULL) {
            fprintf(stderr, "unload_host: the DLL stayed loaded after termination\n");
            return 1;
        }
        printf("unload_host: unloaded after termination\n");
        return 0;
    }

    FreeLibrary(dll);
    printf("unload_host: FreeLibrary returned while collecting\n");
    if (GetModuleHandleA(name) == NULL) {
        fprintf(stderr, "unload_host: the DLL was unmapped under its running thread\n");
        return 1;
    }
    if (strcmp(mode, "running") == 0) return 0; /* the process exit must not hang */

    dll = LoadLibraryA(path);
    if (dll == NULL) return 1;
    if (((HandleFn)(void (*)(void))need(dll, "Spec_TerminateDevice"))(device) != 0) {
        fprintf(stderr, "unload_host: the device was not current after reloading\n");
        return 1;
    }
    FreeLibrary(dll);
    if (GetModuleHandleA(name) != NULL) {
        fprintf(stderr, "unload_host: the DLL stayed loaded after termination\n");
        return 1;
    }
    printf("unload_host: reloaded, terminated and unloaded\n");
    return 0;
}
