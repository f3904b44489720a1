// The bulk-USB backend of a build without one for its platform: it sees no
// instrument.
#include "3_transport/null_backends.h"
#include "3_transport/platform_backends.h"

namespace prismora::transport {

UsbBackend& builtInUsbBackend() {
    static NullUsbBackend backend;
    return backend;
}

}  // namespace prismora::transport
