// Discovery chooses the protocol of the instrument's kind once and the
// record holds it; termination lets it go with the record.
#include "PrismoraSDK.h"
#include "PrismoraSim.h"
#include "2_device/device_record.h"
#include "4_protocol/instrument_protocol.h"
#include "support/sim_scope.h"

#include <gtest/gtest.h>

#include <vector>

namespace prismora {
namespace {

constexpr int kAccessCode = 47056;

TEST(InstrumentKind, DiscoveryPutsTheKindsProtocolInTheRecord) {
    struct Case {
        unsigned short vendor, product;
        const InstrumentProtocol* protocol;
    };
    const Case cases[] = {
        {kMakerVendorId, 6, &makerHidProtocol()},
        {kMakerVendorId, 26, &makerHidProtocol()},
        {kOceanVendorId, 0x1002, &oceanOpticsProtocol()},
        {kOceanVendorId, 0x1022, &oceanOpticsProtocol()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        test::SimScope sim(0.01);
        sim.attach(c.vendor, c.product);
        void* device = test::discoverDevice(c.vendor == kOceanVendorId ? kAccessCode : 0);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(currentRecord().pProtocol, c.protocol);
        std::vector<double> spectrum(4000, 0.0);
        EXPECT_EQ(Spec_GetSpectra(device, spectrum.data()), SPEC_SUCCESS);
        EXPECT_EQ(Spec_TerminateDevice(device), SPEC_SUCCESS);
        EXPECT_EQ(currentRecord().pProtocol, nullptr);
    }
    // A wireless record is the maker's too (its operations answer -11).
    void* handles[1] = {nullptr};
    int count = 1;
    EXPECT_EQ(Spec_GetDevices(0, "Visible", 1, handles, &count), SPEC_ERR_NOT_SUPPORTED);
    EXPECT_EQ(currentRecord().pProtocol, &makerHidProtocol());
    EXPECT_EQ(SpecExt_TerminateCurrentDevice(), SPEC_SUCCESS);
}

}  // namespace
}  // namespace prismora
