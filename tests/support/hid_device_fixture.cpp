#include "support/hid_device_fixture.h"
#include "support/sim_scope.h"

#include "PrismoraSim.h"
#include "4_protocol/hid_protocol.h"
#include "3_transport/hid_transport.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace prismora::test {

// --- records and traces ----------------------------------------------------------

size_t currentReportLength() { return HidReportLength(currentRecord()); }

std::string reportLine(size_t length, std::initializer_list<uint8_t> bytes) {
    std::vector<uint8_t> report(length, 0);
    std::copy_n(bytes.begin(), std::min(bytes.size(), length - 1), report.begin() + 1);
    std::string line = "W";
    char hex[4];
    for (uint8_t b : report) {
        std::snprintf(hex, sizeof hex, " %02x", b);
        line += hex;
    }
    return line;
}

std::vector<std::string> hidSimTrace(int simId, bool writesOnly) {
    std::vector<char> buffer(1 << 16);
    int n = 0;
    while ((n = SpecSim_GetTrace(simId, buffer.data(), static_cast<int>(buffer.size()))) ==
               SPEC_ERR_INVALID_ARGUMENT &&
           buffer.size() < (1u << 26))
        buffer.resize(buffer.size() * 4);
    std::vector<std::string> lines;
    if (n < 0) return lines;
    std::istringstream in(std::string(buffer.data(), static_cast<size_t>(n)));
    for (std::string line; std::getline(in, line);)
        if (!writesOnly || line.rfind("W ", 0) == 0) lines.push_back(line);
    return lines;
}

// --- simulated instruments ---------------------------------------------------------

void SimHidTest::SetUp() {
    ASSERT_EQ(SpecSim_Reset(), SPEC_SUCCESS);
    ASSERT_EQ(SpecSim_Enable(1), SPEC_SUCCESS);
    ASSERT_EQ(SpecSim_SetTimeScale(sustainableTimeScale(kTimeScale)), SPEC_SUCCESS);
}

void SimHidTest::TearDown() {
    for (void* handle : opened_) HidCloseDevice(handle);
    opened_.clear();
    SpecMW_ResetDeviceRecord(currentRecord());
    SpecSim_Reset();
    SpecSim_Enable(0);
}

int SimHidTest::attach(uint16_t productId, const char* serial) {
    const int id = SpecSim_Attach(kMakerVendorId, productId, serial);
    EXPECT_GE(id, 1) << "product id " << productId;
    return id;
}

void* SimHidTest::open(uint16_t productId) {
    std::array<HidDeviceEntry, kHidMaxDevicesPerProduct> entries;
    int count = 0;
    EXPECT_EQ(HidOpenDevices(productId, true, entries, &count), SPEC_SUCCESS);
    for (int i = 0; i < count; ++i)
        if (entries[static_cast<size_t>(i)].handle) opened_.push_back(entries[static_cast<size_t>(i)].handle);
    if (count < 1 || entries[0].handle == nullptr) return nullptr;
    makeCurrentHidRecord(entries[0].handle, productId, entries[0].path);
    return entries[0].handle;
}

int SimHidTest::connect(uint16_t productId) {
    if (open(productId) == nullptr) return SPEC_ERR_FAILED;
    return HidSetupDeviceInfo(&currentRecord());
}

void SimHidTest::clearTrace(int simId) { EXPECT_EQ(SpecSim_ClearTrace(simId), SPEC_SUCCESS); }

}  // namespace prismora::test
