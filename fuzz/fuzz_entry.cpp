// One fuzz target: the libFuzzer entry points around one driver, chosen at
// build time (PRISMORA_FUZZ_DRIVER).  The input is the byte stream of
// support/fuzz_source.h; the scripted instruments answer from it.
#include "drivers/drivers.h"
#include "support/fuzz_source.h"

#include "3_transport/backends.h"
#include "3_transport/hid_transport.h"
#include "3_transport/ocean_transport.h"
#include "8_api/library_load.h"

#include <cstdio>
#include <cstdlib>

#ifndef PRISMORA_FUZZ_DRIVER
#error "PRISMORA_FUZZ_DRIVER names the driver of this target"
#endif

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    // The library's diagnostic log (standard output) is of no use here and
    // would cost more than the work itself.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::fclose(stdout);
    prismora::loadLibrary();
    prismora::transport::setSimulationEnabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace prismora;
    fuzz::FuzzInput input(data, size);
    {
        ScopedHidBackend scopedHid(input.hid());
        ScopedOceanBackend scopedUsb(input.usb());
        fuzz::PRISMORA_FUZZ_DRIVER(input);
    }
    // Every run ends with the record terminated: nothing may stay open.
    if (input.openHandles() != 0) {
        std::fprintf(stderr, "handles left open: %d HID, %d bulk-USB\n",
                     input.hid().openHandles(), input.usb().openHandles());
        std::abort();
    }
    return 0;
}
