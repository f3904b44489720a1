// The HID backend of a build without one for its platform: it sees no
// instrument.
#include "3_transport/null_backends.h"
#include "3_transport/platform_backends.h"

namespace prismora::transport {

HidBackend& builtInHidBackend() {
    static NullHidBackend backend;
    return backend;
}

}  // namespace prismora::transport
