// A simulated instrument made the current device through the public entry
// points, the way a host does it: attach a model to the simulator, find it
// with Spec_GetDevices (the Ocean Optics search enabled), optionally
// initialise it.  Teardown terminates the device and resets the simulator,
// so every case starts from an empty process-wide record.
#pragma once

#include "PrismoraSDK.h"
#include "PrismoraSim.h"
#include "1_common/olx_mutex.h"
#include "2_device/device_record.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace prismora::test {

inline constexpr uint16_t kSimMakerVendor = 0x1C6B;
inline constexpr uint16_t kSimOceanVendor = 0x2457;

class SimDeviceTest : public ::testing::Test {
protected:
    // Simulated time runs this much faster than real time.  Every time-out
    // shrinks with it, while the host's own work (decoding, logging, a
    // sanitizer's checks) does not.  Here the 20 s limit of the device lock
    // is 1 s of real time: many times what one collection step holds it for
    // in a sanitizer build with every core busy, so a host call that meets
    // the collection thread still gets the lock.  Where several host
    // threads contend for it, a case runs at kContentionTimeScale: the limit
    // is then 2 s, many times what four host threads and the collection
    // thread hold it for together.
    static constexpr double kTimeScale = 0.05;
    static constexpr double kContentionTimeScale = 0.1;

    void SetUp() override;
    void TearDown() override;

    // Attaches one instrument and makes it current through Spec_GetDevices.
    // Returns the handle, or null (the test then fails) when it is not found.
    void* connect(uint16_t vendorId, uint16_t productId, const char* serial = nullptr);
    // Spec_GetDevices again for the instrument attached by connect() (after
    // a termination); returns the handle.
    void* discover();
    // connect() followed by Spec_InitializeDevice (which must return 0).
    void* connectAndInitialise(uint16_t vendorId, uint16_t productId,
                               const char* serial = nullptr);

    // Parameter block with this window, a 50 ms sample time and smoothing 2.
    static SpecHLSampleParams params(double minNm, double maxNm, int sampleTimeMs = 50,
                                     int smoothing = 2);

    // Spec_GetWavelengths of the current device.
    std::vector<double> wavelengths() const;
    // Spec_GetNumberOfPixels of the current device.  A failed call ends the
    // case right there (with an exception that the test reports), so that
    // no buffer is ever sized from a call that did not answer.
    int pixelCount() const;

    // Polls `condition` (real time) until it holds or `nominalMs` of
    // instrument time (at the current time scale, but at least 30 s of real
    // time: a busy machine must not make it run out) have passed.  Returns
    // whether it held.
    static bool waitFor(const std::function<bool()>& condition, double nominalMs);

    // Runs `fn` on the current record while holding SpecDeviceLock, as the
    // library's own workers do (the collection thread may be running).
    template <typename Fn>
    static auto withRecord(Fn&& fn) {
        struct Hold {
            bool held = SpecDeviceLock().TryLock(kExportLockLimitMs);
            Hold() { EXPECT_TRUE(held) << "device lock"; }
            ~Hold() {
                if (held) SpecDeviceLock().Unlock();
            }
        } hold;
        return fn(currentRecord());
    }
    // A copy of one channel's state (under the lock).
    static SpecChannelState channel(int index);

    void* device_ = nullptr;
    int simId_ = 0;
};

}  // namespace prismora::test
