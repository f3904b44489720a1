#include "support/sim_device_fixture.h"
#include "device/device_record.h"
#include <cmath>
#include <cstdio>
namespace prismora::test {
class Scratch : public SimDeviceTest {};
TEST_F(Scratch, Race) {
    void* h = connect(kSimMakerVendor, 9);
    ASSERT_NE(h, nullptr);
    std::printf("active %d calibrated0 %d\n", currentRecord().nActiveChannel, currentRecord().vChannels[0].bCalibrated);
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(Spec_InitializeDevice(h), i == 0 ? 0 : -4);
        // stop right away: the thread may not have begun yet
        ASSERT_EQ(Spec_InitializeDevice(h), -4);
    }
}
}
