// What the library knows about its own module (PrismoraSDK.dll on Windows).
//
// Windows loads and unloads a DLL under its loader lock, and a thread can
// neither start nor end while another holds it.  So the DLL's exit code may
// not join the collection thread: FreeLibrary with the thread running would
// wait for ever.  Instead a running collection thread holds a reference to
// the module (ModulePin), and FreeLibrary by the host then leaves the DLL
// mapped until the thread has been joined (by Spec_TerminateDevice after a
// new LoadLibrary) or the process exits; at process exit the system has
// already ended every other thread before the DLL's exit code runs, and the
// thread is only let go (processExiting()).
//
// Elsewhere (Linux, a test program with the library linked in) the pin does
// nothing and processExiting() is false: exit handlers join the thread.
#pragma once

namespace prismora::module {

// Called by DllMain: the DLL was loaded with this module handle.
void recordLoaded(void* moduleHandle);
// Called by DllMain: the DLL is being unloaded because the process exits.
void recordProcessExit();

// True once recordProcessExit() was called.
bool processExiting();

// Keeps the library's DLL loaded for the pin's lifetime.  Without a
// recorded DLL (not Windows, or linked into a program) it does nothing.
class ModulePin {
public:
    ModulePin();
    ~ModulePin();
    ModulePin(const ModulePin&) = delete;
    ModulePin& operator=(const ModulePin&) = delete;

    // Gives the reference up without releasing it: for a pin dropped on the
    // pinned thread itself, where a release could unmap the code it runs.
    void leak() { handle_ = nullptr; }

    bool held() const { return handle_ != nullptr; }

private:
    void* handle_ = nullptr;
};

}  // namespace prismora::module
