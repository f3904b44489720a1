// The handles of the scripted backends: the address of a device's entry in
// the backend's `devices`, handed out by open and counted per device
// (`open`: handed out and not closed).  Which handles a call accepts is the
// part in which the test suite and the fuzz targets want different things.
#pragma once

#include <deque>

namespace prismora::scripted {

enum class HandleRule {
    // The tests: the handle of any of the backend's devices is accepted,
    // opened or not (a case may put one into a record directly).  Any other
    // value is refused: reads, writes and descriptor requests fail, flushes
    // and closes do nothing.
    AnyDevice,
    // The fuzz targets: only a handle that was handed out and is not closed
    // yet.  Anything else (closing a null handle aside) means the library
    // confused its handles: a message on standard error, then abort(), which
    // the fuzzer reports as a finding.
    OpenOnly,
};

// Reports a handle that `backend` did not open, or closed already, and
// aborts.
[[noreturn]] void foreignHandle(const char* backend);

// The device of `devices` whose handle this is, as `rule` admits it: null
// for a refused handle under AnyDevice; under OpenOnly a refused handle does
// not return.
template <class Device>
Device* admit(std::deque<Device>& devices, void* handle, HandleRule rule, const char* backend) {
    for (Device& d : devices) {
        if (&d != handle) continue;
        if (rule == HandleRule::OpenOnly && d.open <= 0) break;
        return &d;
    }
    if (rule == HandleRule::OpenOnly) foreignHandle(backend);
    return nullptr;
}

template <class Device>
void* handOut(Device& device) {
    ++device.open;
    return &device;
}

template <class Device>
void release(Device& device) {
    if (device.open > 0) --device.open;
}

template <class Device>
int openHandles(const std::deque<Device>& devices) {
    int n = 0;
    for (const Device& d : devices) n += d.open;
    return n;
}

}  // namespace prismora::scripted
