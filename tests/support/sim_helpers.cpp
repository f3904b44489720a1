#include "support/sim_helpers.h"
#include "support/sim_scope.h"

#include "4_sim/sim_backends.h"
#include "4_sim/sim_registry.h"

namespace prismora::simtest {

void SimFixture::SetUp() {
    ASSERT_EQ(SpecSim_Reset(), 0);
    ASSERT_EQ(SpecSim_Enable(1), 0);
    ASSERT_EQ(SpecSim_SetTimeScale(test::sustainableTimeScale(0.001)), 0);
}

void SimFixture::TearDown() {
    SpecSim_Reset();
    SpecSim_Enable(0);
}

int SimFixture::attach(uint16_t vendorId, uint16_t productId, const char* serial) {
    const int id = SpecSim_Attach(vendorId, productId, serial);
    EXPECT_GE(id, 1) << std::hex << vendorId << ":" << productId;
    return id;
}

std::shared_ptr<sim::HidInstrument> SimFixture::hidInstrument(int id) {
    return std::dynamic_pointer_cast<sim::HidInstrument>(sim::Registry::instance().find(id));
}

std::shared_ptr<sim::OceanInstrument> SimFixture::oceanInstrument(int id) {
    return std::dynamic_pointer_cast<sim::OceanInstrument>(sim::Registry::instance().find(id));
}

std::string SimFixture::trace(int id) {
    std::vector<char> buffer(1 << 20);
    const int n = SpecSim_GetTrace(id, buffer.data(), static_cast<int>(buffer.size()));
    EXPECT_GE(n, 0);
    return n >= 0 ? std::string(buffer.data(), static_cast<size_t>(n)) : std::string();
}

std::string hidPath(int id) { return "sim-hid:" + std::to_string(id); }

HidLink::HidLink(const std::string& path) {
    auto instrument = sim::Registry::instance().hidByPath(path);
    if (instrument) reportLength_ = instrument->reportLength();
    if (sim::simulatedHid().open(path, &handle_) != 0) handle_ = nullptr;
}

HidLink::~HidLink() { sim::simulatedHid().close(handle_); }

int HidLink::command(uint8_t command, uint8_t p1, uint8_t p2, int timeoutMs) {
    std::vector<uint8_t> report(static_cast<size_t>(reportLength_), 0);
    report[1] = command;
    report[2] = p1;
    report[3] = p2;
    sim::simulatedHid().flushInput(handle_);
    return sim::simulatedHid().writeReport(handle_, report.data(), report.size(), timeoutMs);
}

int HidLink::set(uint8_t cmd, uint8_t p1, uint8_t p2) {
    EXPECT_EQ(command(cmd, p1, p2), 0);
    std::vector<uint8_t> ack;
    EXPECT_EQ(readReport(&ack), 0) << "acknowledgement of 0x" << std::hex << int(cmd);
    return ack.size() > 1 ? ack[1] : -1;
}

int HidLink::readReport(std::vector<uint8_t>* report, int timeoutMs) {
    report->assign(static_cast<size_t>(reportLength_), 0xEE);
    size_t received = 0;
    const int status = sim::simulatedHid().readReport(handle_, report->data(), report->size(),
                                                            timeoutMs, &received);
    report->resize(received);
    return status;
}

int HidLink::collect(size_t bytes, std::vector<uint8_t>* out, int* reports, int timeoutMs) {
    out->clear();
    if (reports) *reports = 0;
    std::vector<uint8_t> report;
    while (out->size() < bytes) {
        const int status = readReport(&report, timeoutMs);
        if (status != 0) return status;
        if (reports) ++*reports;
        if (report.size() <= 1) return 0;
        const size_t take = std::min(bytes - out->size(), report.size() - 1);
        out->insert(out->end(), report.begin() + 1, report.begin() + 1 + static_cast<long>(take));
    }
    return 0;
}

std::vector<uint8_t> HidLink::request(uint8_t cmd, size_t bytes, uint8_t p1, uint8_t p2) {
    std::vector<uint8_t> reply;
    EXPECT_EQ(command(cmd, p1, p2), 0);
    EXPECT_EQ(collect(bytes, &reply), 0) << "command 0x" << std::hex << int(cmd);
    return reply;
}

OceanLink::OceanLink(int candidateIndex) {
    if (!sim::simulatedUsb().openCandidate(candidateIndex, &handle_)) handle_ = nullptr;
}

OceanLink::~OceanLink() { sim::simulatedUsb().close(handle_); }

bool OceanLink::write(uint8_t endpoint, const std::vector<uint8_t>& bytes, int timeoutMs) {
    size_t transferred = 0;
    const bool ok = sim::simulatedUsb().writePipe(handle_, endpoint, bytes.data(),
                                                        bytes.size(), &transferred, timeoutMs);
    return ok && transferred == bytes.size();
}

std::vector<uint8_t> OceanLink::read(uint8_t endpoint, size_t length, bool* ok, int timeoutMs) {
    std::vector<uint8_t> buffer(length, 0xEE);
    size_t transferred = 0;
    const bool result = sim::simulatedUsb().readPipe(handle_, endpoint, buffer.data(), length,
                                                           &transferred, timeoutMs);
    if (ok) *ok = result;
    buffer.resize(transferred);
    return buffer;
}

std::vector<uint8_t> OceanLink::descriptor(uint8_t type, uint8_t index, size_t length, bool* ok) {
    std::vector<uint8_t> buffer(length, 0xEE);
    size_t received = 0;
    const bool result = sim::simulatedUsb().getDescriptor(handle_, type, index, 0x0409,
                                                                buffer.data(), length, &received);
    if (ok) *ok = result;
    buffer.resize(received);
    return buffer;
}

std::vector<double> decodeHidWavelengths(const std::vector<uint8_t>& b, bool wide) {
    std::vector<double> out;
    if (wide) {
        for (size_t i = 0; i + 3 < b.size(); i += 4) {
            const uint32_t v = static_cast<uint32_t>(b[i]) << 24 | static_cast<uint32_t>(b[i + 1]) << 16 |
                               static_cast<uint32_t>(b[i + 2]) << 8 | b[i + 3];
            out.push_back(v / 100.0);
        }
    } else {
        for (size_t i = 0; i + 1 < b.size(); i += 2) out.push_back((b[i] | b[i + 1] << 8) / 10.0);
    }
    return out;
}

std::vector<int> decodeHidSpectrum(const std::vector<uint8_t>& b, bool bigEndian14) {
    std::vector<int> out;
    for (size_t i = 0; i + 1 < b.size(); i += 2)
        out.push_back(bigEndian14 ? ((b[i] & 0x3F) << 8) | b[i + 1] : b[i] | b[i + 1] << 8);
    return out;
}

std::vector<int> decodeOceanBlocks(const std::vector<uint8_t>& b, size_t pixels) {
    std::vector<int> out(pixels, 0);
    for (size_t p = 0; p < pixels && (p / 64) * 128 + 64 + p % 64 < b.size(); ++p) {
        const size_t k = p / 64;
        const size_t j = p % 64;
        out[p] = b[128 * k + 64 + j] << 8 | b[128 * k + j];
    }
    return out;
}

std::vector<int> decodeOceanWords(const std::vector<uint8_t>& b, size_t pixels) {
    std::vector<int> out(pixels, 0);
    for (size_t p = 0; p < pixels && 2 * p + 1 < b.size(); ++p) out[p] = b[2 * p] | b[2 * p + 1] << 8;
    return out;
}

std::string slotText(const std::vector<uint8_t>& reply) {
    std::string text;
    for (size_t i = 2; i < reply.size() && reply[i] != 0; ++i) text += static_cast<char>(reply[i]);
    return text;
}

double meanOf(const std::vector<int>& values, size_t first, size_t last) {
    double sum = 0.0;
    for (size_t i = first; i <= last; ++i) sum += values[i];
    return sum / static_cast<double>(last - first + 1);
}

double meanOf(const std::vector<double>& values, size_t first, size_t last) {
    double sum = 0.0;
    for (size_t i = first; i <= last; ++i) sum += values[i];
    return sum / static_cast<double>(last - first + 1);
}

}  // namespace prismora::simtest
