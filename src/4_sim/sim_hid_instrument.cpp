#include "4_sim/sim_hid_instrument.h"

#include "PrismoraSDK.h"
#include "3_transport/hid_status.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace prismora::sim {
namespace {

// Full-speed interrupt IN endpoint: one report per frame.
constexpr double kReportIntervalMs = 1.0;
// Input reports held for a handle before the oldest are dropped.
constexpr size_t kMaxQueuedReports = 1024;
// Wavelength of the first optically dark pixel.
constexpr double kMaskedStartNm = 100.0;
// Slight curvature of the dispersion (fraction of the span).
constexpr double kDispersionCurvature = 0.08;
// How far a "decreasing-at" table drops, in nm.
constexpr double kTableDropNm = 10.0;
// Every byte of the leftovers of an interrupted session.
constexpr uint8_t kLeftoverByte = 0xA5;
// The largest serial number the information reply's three bytes hold.
constexpr long kMaxSerialNumber = 16777215;

PixelMap highResolutionMap(const SimModel& m) {
    PixelMap map;
    const int n = m.rawPixels;
    const int masked = m.maskedPixels;
    map.wavelengths.resize(n);
    map.kinds.resize(n);
    const double maskedEnd = m.wavelengthMin - 5.0;
    for (int i = 0; i < n; ++i) {
        if (i < masked) {
            map.wavelengths[i] =
                kMaskedStartNm + (maskedEnd - kMaskedStartNm) * i / std::max(1, masked - 1);
            map.kinds[i] = PixelKind::Masked;
        } else {
            const double u = static_cast<double>(i - masked) / (n - 1 - masked);
            map.wavelengths[i] = m.wavelengthMin + (m.tableEnd - m.wavelengthMin) *
                                                       (u + kDispersionCurvature * u * (1.0 - u));
            map.kinds[i] = PixelKind::Active;
        }
    }
    return map;
}

PixelMap lowResolutionMap(const PixelMap& high) {
    PixelMap map;
    const size_t n = high.wavelengths.size() / 2;
    map.wavelengths.resize(n);
    map.kinds.resize(n);
    for (size_t k = 0; k < n; ++k) {
        map.wavelengths[k] = 0.5 * (high.wavelengths[2 * k] + high.wavelengths[2 * k + 1]);
        const bool masked = high.kinds[2 * k] != PixelKind::Active ||
                            high.kinds[2 * k + 1] != PixelKind::Active;
        map.kinds[k] = masked ? PixelKind::Masked : PixelKind::Active;
    }
    return map;
}

bool parseUnsigned(const std::string& text, long maxValue, long* out) {
    if (text.empty() || text.size() > 9) return false;
    if (text.find_first_not_of("0123456789") != std::string::npos) return false;
    const long v = std::strtol(text.c_str(), nullptr, 10);
    if (v > maxValue) return false;
    *out = v;
    return true;
}

}  // namespace

HidInstrument::HidInstrument(int id, const SimModel& model, std::string serial)
    : Instrument(id, model, std::move(serial)),
      path_("sim-hid:" + std::to_string(id)),
      high_(highResolutionMap(model)),
      lastCommandMs_(nominalNowMs()),
      wavelengthMax_(model.wavelengthMax) {
    // Low resolution bins two detector pixels into one (896 pixels).
    if (model.lowResolution()) low_ = lowResolutionMap(high_);
}

bool HidInstrument::installationPending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return plugged_ && installationPending_;
}

int HidInstrument::wavelengthCompensation() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return compensation_;
}

int HidInstrument::lampTimerSeconds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lampTimerSeconds_;
}

int HidInstrument::ledLevelCode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return levelCode_;
}

void HidInstrument::clearPendingLocked() {
    input_.clear();
    leftovers_.clear();  // the instrument lost power
}

void HidInstrument::queueLeftoversLocked() {
    // The second half of a spectrum reply whose first half the killed
    // session read.  Every byte is kLeftoverByte, so that a host which took
    // them for the answer to a new request would show it.
    const size_t perReport = static_cast<size_t>(model_.reportLength() - 1);
    const size_t reports = (2 * static_cast<size_t>(model_.rawPixels) + perReport - 1) / perReport;
    leftovers_.assign((reports - reports / 2) * perReport, kLeftoverByte);
}

void HidInstrument::opened(uint64_t generation) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!aliveLocked(generation) || leftovers_.empty()) return;
    std::vector<uint8_t> payload;
    payload.swap(leftovers_);
    queueReplyLocked(std::move(payload), nominalNowMs());
    changed_.notify_all();
}

bool HidInstrument::acceptsSerialLocked(const std::string& value) const {
    // The information reply carries the serial number as three bytes.
    long v = 0;
    return value.size() <= 8 && parseUnsigned(value, kMaxSerialNumber, &v);
}

int HidInstrument::setModelPropertyLocked(const std::string& key, const std::string& value) {
    if (key == "wavelength-max") {
        long v = 0;
        if (!parseUnsigned(value, 65535, &v)) return -1;
        wavelengthMax_ = static_cast<int>(v);
        return 0;
    }
    if (key == "wavelength-table") {
        if (value == "normal") {
            decreasingAt_ = -1;
            return 0;
        }
        static constexpr char kPrefix[] = "decreasing-at ";
        if (value.compare(0, sizeof kPrefix - 1, kPrefix) != 0) return -1;
        long k = 0;
        if (!parseUnsigned(value.substr(sizeof kPrefix - 1), model_.rawPixels - 1, &k) || k < 1)
            return -1;
        decreasingAt_ = static_cast<int>(k);
        return 0;
    }
    if (key == "installation-pending") {
        if (value == "1" || value == "true") {
            installationPending_ = true;
        } else if (value == "0" || value == "false") {
            installationPending_ = false;
        } else {
            return -1;
        }
        return 0;
    }
    return -1;
}

int HidInstrument::writeReport(uint64_t generation, const uint8_t* report, size_t length,
                               int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!aliveLocked(generation)) return transport::kHidStatusDeviceGone;
    if (!report || length != static_cast<size_t>(model_.reportLength()) || report[0] != 0)
        return transport::kHidStatusInvalidArgument;
    trace_.write(-1, report, length);
    if (fault_ == FaultMode::Stall) {
        const auto result =
            waitLocked(lock, generation, deadlineFor(timeoutMs), [] { return kNever; });
        return result == WaitResult::Gone ? transport::kHidStatusDeviceGone : SPEC_ERR_TIMEOUT;
    }
    if (fault_ == FaultMode::NoReply) return 0;
    handleCommandLocked(report[1], report[2], report[3]);
    changed_.notify_all();
    return 0;
}

int HidInstrument::readReport(uint64_t generation, uint8_t* buffer, size_t length, int timeoutMs,
                              size_t* received, bool traceTimeout) {
    if (received) *received = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!aliveLocked(generation)) return transport::kHidStatusDeviceGone;
    if (!buffer || length == 0) return transport::kHidStatusInvalidArgument;
    const auto result = waitLocked(lock, generation, deadlineFor(timeoutMs), [this] {
        return input_.empty() ? kNever : input_.front().readyMs;
    });
    if (result == WaitResult::Gone) return transport::kHidStatusDeviceGone;
    if (result == WaitResult::TimedOut) {
        if (traceTimeout) trace_.read(-1, 0);
        return SPEC_ERR_TIMEOUT;
    }
    const Report& report = input_.front();
    const size_t n = std::min(length, report.bytes.size());
    std::copy_n(report.bytes.begin(), n, buffer);
    input_.pop_front();
    if (received) *received = n;
    trace_.read(-1, n);
    return 0;
}

void HidInstrument::flushInput(uint64_t generation) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!aliveLocked(generation)) return;
    // Only what has arrived can be discarded; reports the instrument is
    // still sending arrive later.
    const double now = nominalNowMs();
    while (!input_.empty() && input_.front().readyMs <= now) input_.pop_front();
}

void HidInstrument::checkLampTimerLocked(double nowMs) {
    if (lampTimerSeconds_ > 0 && light_.lamp &&
        nowMs - lastCommandMs_ > lampTimerSeconds_ * 1000.0)
        light_.lamp = false;
}

void HidInstrument::handleCommandLocked(uint8_t command, uint8_t p1, uint8_t p2) {
    const double now = nominalNowMs();
    checkLampTimerLocked(now);
    lastCommandMs_ = now;
    const bool pid6 = model_.row->productId == 6;
    switch (command) {
        case 0x00:
            return;  // no reply
        case 0x01:
            queueReplyLocked(infoReplyLocked(), now);
            return;
        case 0x02:
            queueReplyLocked(wavelengthTableLocked(true), now);
            return;
        case 0x05:
            if (model_.lowResolution()) {
                queueReplyLocked(wavelengthTableLocked(false), now);
                return;
            }
            break;
        case 0x04: {
            const int ms = p1 | (p2 << 8);
            if (ms > 0) setIntegrationLocked(ms);
            break;
        }
        case 0x40:
            sendSpectrumLocked(true, false);
            return;
        case 0xA0:
            if (!pid6) {
                sendSpectrumLocked(true, true);
                return;
            }
            break;
        case 0x36:
        case 0xA6:
            if (model_.lowResolution()) {
                sendSpectrumLocked(false, command == 0xA6);
                return;
            }
            break;
        case 0x41:
            light_.lamp = p1 != 0;
            break;
        case 0x42:
            light_.ledB = p1 != 0;
            break;
        case 0x43:
            light_.ledC = p1 != 0;
            break;
        case 0x45:
            if (model_.levelLed > 0.0) {
                levelCode_ = p1;
                const int level = p1 >= 28 ? std::min(p1 - 27, 100) : 0;
                light_.levelLedFraction = level / 100.0;
            } else if (model_.lampTimer) {
                lampTimerSeconds_ = p1 | (p2 << 8);
            }
            break;
        case 0xAB:
            compensation_ = p1;
            break;
        default:
            break;
    }
    acknowledgeLocked(command);
}

void HidInstrument::acknowledgeLocked(uint8_t command) {
    queueReplyLocked(std::vector<uint8_t>{command}, nominalNowMs());
}

void HidInstrument::queueReplyLocked(std::vector<uint8_t> payload, double startMs) {
    const size_t perReport = static_cast<size_t>(model_.reportLength() - 1);
    size_t count = (payload.size() + perReport - 1) / perReport;
    if (count == 0) return;
    payload.resize(count * perReport, 0);
    if (fault_ == FaultMode::Garbage) {
        for (uint8_t& b : payload) b = noise_.byte();
    } else if (fault_ == FaultMode::ShortReply) {
        count /= 2;  // the second half never comes
    }
    const double base = std::max(startMs, lastReportReadyMs_);
    for (size_t i = 0; i < count; ++i) {
        Report report;
        report.bytes.resize(perReport + 1);
        report.bytes[0] = 0;
        std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(i * perReport), perReport,
                    report.bytes.begin() + 1);
        report.readyMs = base + (i + 1) * kReportIntervalMs;
        input_.push_back(std::move(report));
    }
    if (count > 0) lastReportReadyMs_ = base + count * kReportIntervalMs;
    while (input_.size() > kMaxQueuedReports) input_.pop_front();
}

std::vector<uint8_t> HidInstrument::infoReplyLocked() const {
    std::vector<uint8_t> b(16, 0);
    const unsigned long serial = std::strtoul(serial_.c_str(), nullptr, 10);
    b[0] = 0x01;
    b[1] = static_cast<uint8_t>(serial >> 16);
    b[2] = static_cast<uint8_t>(serial >> 8);
    b[3] = static_cast<uint8_t>(serial);
    b[4] = static_cast<uint8_t>(model_.rawPixels >> 8);
    b[5] = static_cast<uint8_t>(model_.rawPixels);
    // An upper limit of 0 stands for an instrument that reports no limits.
    const int lower = wavelengthMax_ == 0 ? 0 : static_cast<int>(model_.wavelengthMin);
    b[8] = static_cast<uint8_t>(lower >> 8);
    b[9] = static_cast<uint8_t>(lower);
    b[10] = static_cast<uint8_t>(wavelengthMax_ >> 8);
    b[11] = static_cast<uint8_t>(wavelengthMax_);
    b[14] = static_cast<uint8_t>(firmwareMajor_);
    b[15] = static_cast<uint8_t>(firmwareMinor_);
    return b;
}

std::vector<uint8_t> HidInstrument::wavelengthTableBytes(bool highResolution) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return wavelengthTableLocked(highResolution);
}

std::vector<uint8_t> HidInstrument::wavelengthTableLocked(bool highResolution) const {
    const PixelMap& map = pixelMap(highResolution);
    const bool wide = model_.row->productId == 6;  // 32-bit big-endian, 1/100 nm
    const double unitsPerNm = wide ? 100.0 : 10.0;
    std::vector<uint32_t> values(map.wavelengths.size());
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<uint32_t>(std::lround(map.wavelengths[i] * unitsPerNm));
    if (decreasingAt_ > 0 && static_cast<size_t>(decreasingAt_) < values.size()) {
        const uint32_t drop = static_cast<uint32_t>(kTableDropNm * unitsPerNm);
        const uint32_t before = values[decreasingAt_ - 1];
        values[decreasingAt_] = before > drop ? before - drop : 0;
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(values.size() * (wide ? 4 : 2));
    for (uint32_t v : values) {
        if (wide) {
            bytes.push_back(static_cast<uint8_t>(v >> 24));
            bytes.push_back(static_cast<uint8_t>(v >> 16));
            bytes.push_back(static_cast<uint8_t>(v >> 8));
            bytes.push_back(static_cast<uint8_t>(v));
        } else {
            bytes.push_back(static_cast<uint8_t>(v));
            bytes.push_back(static_cast<uint8_t>(v >> 8));
        }
    }
    return bytes;
}

void HidInstrument::sendSpectrumLocked(bool highResolution, bool dark) {
    const ScanTiming scan = triggeredScanLocked();
    const PixelMap& map = pixelMap(highResolution);
    std::vector<uint16_t> counts;
    detector_.render(map, scan.lengthMs, light_, dark, sample_, noise_, counts);
    std::vector<uint8_t> bytes;
    bytes.reserve(counts.size() * 2);
    const bool bigEndian14 = model_.row->productId == 6;
    for (uint16_t v : counts) {
        if (bigEndian14) {
            bytes.push_back(static_cast<uint8_t>((v >> 8) & 0x3F));
            bytes.push_back(static_cast<uint8_t>(v));
        } else {
            bytes.push_back(static_cast<uint8_t>(v));
            bytes.push_back(static_cast<uint8_t>(v >> 8));
        }
    }
    queueReplyLocked(std::move(bytes), scan.endMs);
}

}  // namespace prismora::sim
