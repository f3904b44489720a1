// Placeholder until the hidapi backend lands: sees no instrument.
#include "transport/null_backends.h"

namespace prismora::transport {

HidBackend& hidapiBackend() {
    static NullHidBackend backend;
    return backend;
}

}  // namespace prismora::transport
