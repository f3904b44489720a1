#include "support/sim_device_fixture.h"
#include "support/sim_scope.h"

#include "1_common/clock.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>

namespace prismora::test {

namespace {
constexpr int kAccessCode = 47056;  // enables the Ocean Optics search
}

void SimDeviceTest::SetUp() {
    ASSERT_EQ(SpecSim_Reset(), SPEC_SUCCESS);
    ASSERT_EQ(SpecSim_Enable(1), SPEC_SUCCESS);
    ASSERT_EQ(SpecSim_SetTimeScale(sustainableTimeScale(kTimeScale)), SPEC_SUCCESS);
}

void SimDeviceTest::TearDown() {
    if (device_ != nullptr) {
        EXPECT_EQ(Spec_TerminateDevice(device_), SPEC_SUCCESS);
    }
    device_ = nullptr;
    SpecExt_TerminateCurrentDevice();  // whatever a case left current
    SpecSim_Reset();
    SpecSim_Enable(0);
}

void* SimDeviceTest::connect(uint16_t vendorId, uint16_t productId, const char* serial) {
    simId_ = SpecSim_Attach(vendorId, productId, serial);
    EXPECT_GE(simId_, 1) << std::hex << vendorId << ":" << productId;
    if (simId_ < 1) return nullptr;
    return discover();
}

void* SimDeviceTest::discover() {
    void* handles[1] = {nullptr};
    int count = 1;
    const int status = Spec_GetDevices(kAccessCode, nullptr, 0, handles, &count);
    EXPECT_EQ(status, SPEC_SUCCESS) << "instrument " << simId_;
    EXPECT_EQ(count, 1) << "instrument " << simId_;
    device_ = count == 1 ? handles[0] : nullptr;
    EXPECT_NE(device_, nullptr);
    return device_;
}

void* SimDeviceTest::connectAndInitialise(uint16_t vendorId, uint16_t productId,
                                          const char* serial) {
    void* device = connect(vendorId, productId, serial);
    if (device != nullptr) {
        EXPECT_EQ(Spec_InitializeDevice(device), SPEC_SUCCESS);
    }
    return device;
}

SpecHLSampleParams SimDeviceTest::params(double minNm, double maxNm, int sampleTimeMs,
                                         int smoothing) {
    SpecHLSampleParams p{};
    p.nSampleTime = sampleTimeMs;
    p.nWavelengthSmoothing = smoothing;
    p.nSamplesToAverage = 1;
    p.fWavelengthRangeMin = minNm;
    p.fWavelengthRangeMax = maxNm;
    return p;
}

int SimDeviceTest::pixelCount() const {
    int n = 0;
    const int status = Spec_GetNumberOfPixels(device_, &n);
    if (status != SPEC_SUCCESS) {
        throw std::runtime_error("Spec_GetNumberOfPixels returned " + std::to_string(status));
    }
    return n;
}

std::vector<double> SimDeviceTest::wavelengths() const {
    std::vector<double> wl(static_cast<size_t>(std::max(pixelCount(), 0)));
    EXPECT_EQ(Spec_GetWavelengths(device_, wl.data()), SPEC_SUCCESS);
    return wl;
}

SpecChannelState SimDeviceTest::channel(int index) {
    return withRecord([index](SpecDeviceRecord& r) {
        return r.vChannels.at(static_cast<size_t>(index));
    });
}

bool SimDeviceTest::waitFor(const std::function<bool()>& condition, double nominalMs) {
    using namespace std::chrono;
    const auto real = duration<double, std::milli>(std::max(nominalMs * clock::timeScale(), 30000.0));
    const auto deadline = steady_clock::now() + duration_cast<steady_clock::duration>(real);
    while (!condition()) {
        if (steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

}  // namespace prismora::test
