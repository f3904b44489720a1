// An interrupted host: the instrument still holds the unread end of a reply
// from an earlier session that was killed mid-transfer (the simulator's
// "leftovers" fault).  After discovery every reply the library uses must
// answer its own request: the identity, the wavelength table and the first
// spectrum are those of a clean connection, never the old bytes.
#include "reliability/reliability_support.h"

#include "PrismoraSim.h"
#include "support/sim_scope.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace prismora::reliability {
namespace {

struct Connection {
    std::string serial;
    std::string firmware;
    int pixels = -1;
    std::vector<double> wavelengths;
    std::vector<double> spectrum;
};

// Discovers the attached instrument and reads what a host reads first.
Connection connect() {
    Connection c;
    void* device = test::discoverDevice(kAccessCode);
    EXPECT_NE(device, nullptr);
    if (device == nullptr) return c;
    char text[SPEC_SERIAL_NUMBER_SIZE] = {};
    EXPECT_EQ(Spec_GetSerialNumber(device, text), SPEC_SUCCESS);
    c.serial = text;
    char firmware[SPEC_FIRMWARE_VERSION_SIZE] = {};
    EXPECT_EQ(Spec_GetFirmwareVersion(device, firmware), SPEC_SUCCESS);
    c.firmware = firmware;
    c.pixels = pixelsOf(device);
    c.wavelengths.assign(static_cast<size_t>(std::max(c.pixels, 1)), 0.0);
    EXPECT_EQ(Spec_GetWavelengths(device, c.wavelengths.data()), SPEC_SUCCESS);
    EXPECT_EQ(Spec_SetScansToAverage(device, 1), SPEC_SUCCESS);
    c.spectrum.assign(static_cast<size_t>(std::max(c.pixels, 1)), 0.0);
    const int status = Spec_GetSpectra(device, c.spectrum.data());
    if (c.pixels > 0) {
        EXPECT_EQ(status, SPEC_SUCCESS);
    }
    EXPECT_EQ(Spec_TerminateDevice(device), SPEC_SUCCESS);
    return c;
}

double spread(const std::vector<double>& v) {
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return *hi - *lo;
}

class InterruptedHost : public ::testing::TestWithParam<Model> {};

TEST_P(InterruptedHost, TheFirstRepliesUsedAnswerTheNewRequests) {
    const Model m = GetParam();
    QuietLog quiet;
    test::SimScope sim(0.01);
    const int id = sim.attach(m.vendorId, m.productId);
    const Connection clean = connect();
    ASSERT_FALSE(clean.serial.empty());

    ASSERT_EQ(SpecSim_SetFault(id, "leftovers"), SPEC_SUCCESS);
    const Connection after = connect();
    EXPECT_EQ(after.serial, clean.serial);
    EXPECT_EQ(after.firmware, clean.firmware);
    EXPECT_EQ(after.pixels, clean.pixels);
    EXPECT_EQ(after.wavelengths, clean.wavelengths);
    if (m.acquires()) {
        // The leftovers are a flat field of one byte value; the lamp seen
        // through the detector is not.
        ASSERT_GT(spread(clean.spectrum), 0.0);
        EXPECT_GT(spread(after.spectrum), 0.2 * spread(clean.spectrum));
    }
}

INSTANTIATE_TEST_SUITE_P(AllModels, InterruptedHost, ::testing::ValuesIn(kModels), modelName);

}  // namespace
}  // namespace prismora::reliability
