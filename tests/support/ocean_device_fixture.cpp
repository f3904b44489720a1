#include "support/ocean_device_fixture.h"
#include "support/sim_scope.h"

#include "PrismoraSim.h"
#include "4_protocol/ocean_protocol.h"
#include "3_transport/ocean_transport.h"

#include <algorithm>
#include <cstring>

namespace prismora::test {

// --- replies -----------------------------------------------------------------

std::vector<uint8_t> informationReply(uint8_t slot, const std::string& text) {
    std::vector<uint8_t> bytes(kOceanInformationReplySize, 0);
    bytes[0] = kOceanCmdQueryInformation;
    bytes[1] = slot;
    std::memcpy(bytes.data() + 2, text.data(), std::min(text.size(), bytes.size() - 2));
    return bytes;
}

// --- simulated instruments --------------------------------------------------

int attachSimulatedOcean(uint16_t productId, const char* serial, double timeScale) {
    int status = SpecSim_Enable(1);
    if (status < 0) return status;
    if ((status = SpecSim_Reset()) < 0) return status;
    if ((status = SpecSim_SetTimeScale(sustainableTimeScale(timeScale))) < 0) return status;
    return SpecSim_Attach(kOceanVendorId, productId, serial);
}

int openCurrentOcean() {
    void* file = nullptr;
    void* usb = nullptr;
    if (!OOOpenInterface(0, &file, &usb)) return SPEC_ERR_FAILED;
    UsbDeviceDescriptor descriptor;
    if (!OOReadDeviceDescriptor(usb, &descriptor)) {
        SpecDeviceRecord closing;
        closing.hDevice = usb;
        closing.hDeviceFile = file;
        OOCloseInterface(&closing);
        return kOceanDescriptorUnreadable;
    }
    makeCurrentOceanRecord(usb, descriptor.idVendor(), descriptor.idProduct());
    currentRecord().hDeviceFile = file;
    SpecDeviceRecord& r = currentRecord();
    int status = OOReadDescriptors(&r);
    if (status != SPEC_SUCCESS) return status;
    return OOQuerySerialNumber(&r);
}

std::vector<std::string> simTrace(int simId) {
    std::vector<std::string> lines;
    std::vector<char> buffer(1 << 20);
    int n = SpecSim_GetTrace(simId, buffer.data(), static_cast<int>(buffer.size()));
    while (n == SPEC_ERR_INVALID_ARGUMENT && buffer.size() < (size_t{1} << 28)) {
        buffer.resize(buffer.size() * 2);
        n = SpecSim_GetTrace(simId, buffer.data(), static_cast<int>(buffer.size()));
    }
    if (n < 0) return lines;
    const std::string text(buffer.data());  // NUL-terminated
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace prismora::test
