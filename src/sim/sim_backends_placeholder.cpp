// Placeholder until the simulated instruments land: they see no instrument.
#include "transport/backends.h"
#include "transport/null_backends.h"

namespace prismora::transport {

HidBackend& simulatedHid() {
    static NullHidBackend backend;
    return backend;
}

UsbBackend& simulatedUsb() {
    static NullUsbBackend backend;
    return backend;
}

}  // namespace prismora::transport
