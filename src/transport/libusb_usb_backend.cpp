// Placeholder until the libusb backend lands: sees no instrument.
#include "transport/null_backends.h"

namespace prismora::transport {

UsbBackend& libusbBackend() {
    static NullUsbBackend backend;
    return backend;
}

}  // namespace prismora::transport
