#include "4_sim/sim_ocean_instrument.h"

#include "PrismoraSDK.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace prismora::sim {
namespace {

constexpr uint8_t kSyncByte = 0x69;
constexpr size_t kHighSpeedFirstPart = 2048;  // bytes sent on the second spectrum pipe
constexpr double kFullSpeedBytesPerMs = 1000.0;
constexpr double kHighSpeedBytesPerMs = 30000.0;
constexpr size_t kFullSpeedPacket = 64;
constexpr size_t kHighSpeedPacket = 512;
// Bytes an IN pipe holds before the instrument stops queueing transfers.
constexpr size_t kMaxQueuedBytes = 65536;
constexpr size_t kSerialReplyLength = 17;
constexpr size_t kSlotReplyLength = 18;
constexpr size_t kHotPixelBlockLength = 64;
constexpr size_t kStatusLength = 16;
constexpr size_t kMaxHotPixels = 1024;
constexpr double kDefaultIntegrationMs = 10.0;
// The platform transport's drain on open stops after this long without data.
constexpr double kDrainQuietMs = 50.0;
// Every spectrum byte of the leftovers of an interrupted session, and the
// text of the information reply left with them.
constexpr uint8_t kLeftoverByte = 0xA5;
constexpr char kLeftoverText[] = "999.5";
// What the serial query answers while the instrument is still busy.
constexpr char kBusySerial[] = "?W?";
constexpr uint16_t kDefaultHotPixels[] = {400, 1207, 1208};

double polynomial(const std::array<double, 4>& c, double x) {
    return c[0] + x * (c[1] + x * (c[2] + x * c[3]));
}

std::vector<std::string> splitCommas(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        std::string part = text.substr(start, comma == std::string::npos ? std::string::npos
                                                                         : comma - start);
        const auto first = part.find_first_not_of(" \t");
        const auto last = part.find_last_not_of(" \t");
        parts.push_back(first == std::string::npos ? std::string()
                                                   : part.substr(first, last - first + 1));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return parts;
}

void putLe16(std::vector<uint8_t>& b, size_t at, unsigned v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

OceanInstrument::OceanInstrument(int id, const SimModel& model, std::string serial)
    : Instrument(id, model, std::move(serial)),
      coefficients_(model.coefficients),
      highSpeed_(model.highSpeedCapable) {
    pipes_[0].address = model.row->pipes.reply;
    pipes_[1].address = model.row->pipes.spectrum;
    pipes_[2].address = model.row->pipes.spectrum2;
    if (model.hotPixelList) hotPixels_.assign(std::begin(kDefaultHotPixels), std::end(kDefaultHotPixels));
    rebuildMapLocked();
}

bool OceanInstrument::highSpeed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return highSpeed_;
}

PixelMap OceanInstrument::pixelMap() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return map_;
}

std::array<double, 4> OceanInstrument::coefficients() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return coefficients_;
}

std::vector<uint16_t> OceanInstrument::hotPixels() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hotPixels_;
}

void OceanInstrument::rebuildMapLocked() {
    const int n = model_.oceanPixels;
    map_.wavelengths.resize(n);
    map_.kinds.resize(n);
    map_.hot.assign(n, 0);
    for (int i = 0; i < n; ++i) {
        map_.wavelengths[i] = polynomial(coefficients_, i);
        if (i < model_.junkPixels) {
            map_.kinds[i] = PixelKind::Junk;
        } else if (i <= model_.maskedLast) {
            map_.kinds[i] = PixelKind::Masked;
        } else if (i <= model_.activeLast) {
            map_.kinds[i] = PixelKind::Active;
        } else {
            map_.kinds[i] = PixelKind::Dummy;
        }
    }
    for (uint16_t p : hotPixels_) {
        if (p < n) map_.hot[p] = 1;
    }
}

void OceanInstrument::clearPendingLocked() {
    for (InPipe& pipe : pipes_) {
        pipe.chunks.clear();
        pipe.queuedBytes = 0;
    }
}

void OceanInstrument::queueLeftoversLocked() {
    // An information reply and the second half of a spectrum transfer that
    // the killed session never read; they wait in the instrument's buffers.
    const double now = nominalNowMs();
    auto leave = [&](InPipe& pipe, std::vector<uint8_t> bytes) {
        if (pipe.address == 0 || bytes.empty() || !hasRoomLocked(pipe, bytes.size())) return;
        Chunk chunk;
        pipe.queuedBytes += bytes.size();
        chunk.bytes = std::move(bytes);
        chunk.readyMs = now;
        pipe.chunks.push_back(std::move(chunk));
    };
    std::vector<uint8_t> reply(kSlotReplyLength, 0);
    reply[0] = 0x05;
    reply[1] = 0x01;
    std::copy_n(kLeftoverText, sizeof kLeftoverText - 1, reply.begin() + 2);
    leave(pipes_[0], std::move(reply));
    const size_t transfer = 2 * static_cast<size_t>(model_.oceanPixels) + 1;
    leave(pipes_[1], std::vector<uint8_t>(transfer / 2, kLeftoverByte));
    if (model_.row->pipes.spectrum2 != 0)
        leave(pipes_[2], std::vector<uint8_t>(kHighSpeedFirstPart / 2, kLeftoverByte));
}

void OceanInstrument::drainOnOpen(uint64_t generation) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!aliveLocked(generation)) return;
    const double now = nominalNowMs();
    for (InPipe& pipe : pipes_) {
        double quietFrom = now;
        while (!pipe.chunks.empty() && pipe.chunks.front().readyMs <= quietFrom + kDrainQuietMs) {
            const Chunk& chunk = pipe.chunks.front();
            quietFrom = std::max(quietFrom, chunk.readyMs);
            pipe.queuedBytes -= chunk.bytes.size() - chunk.offset;
            pipe.chunks.pop_front();
        }
    }
}

bool OceanInstrument::acceptsSerialLocked(const std::string& value) const {
    // Reply bytes 2 to 16: any bytes, as many as fit.
    return value.size() <= kSerialReplyLength - 2;
}

int OceanInstrument::triggerMode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return triggerMode_;
}

int OceanInstrument::sendTrigger() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!plugged_ || triggerMode_ == 0 || waitingRequests_ == 0) return SPEC_SUCCESS;
    --waitingRequests_;
    sendScanLocked(triggeredScanLocked());
    changed_.notify_all();
    return SPEC_SUCCESS;
}

void OceanInstrument::requestTriggeredLocked() {
    ++waitingRequests_;
    scheduleWaitingLocked();
}

void OceanInstrument::scheduleWaitingLocked() {
    if (triggerPeriodMs_ <= 0.0) return;
    const double now = nominalNowMs();
    while (waitingRequests_ > 0) {
        // The first periodic trigger from now on that no request took yet.
        const double from = std::max(now, lastPeriodicTriggerMs_ + triggerPeriodMs_ / 2);
        const double k = std::max(1.0, std::ceil((from - triggerPhaseMs_) / triggerPeriodMs_));
        const double at = triggerPhaseMs_ + k * triggerPeriodMs_;
        lastPeriodicTriggerMs_ = at;
        --waitingRequests_;
        sendScanLocked(triggeredScanAtLocked(at));
    }
}

int OceanInstrument::setModelPropertyLocked(const std::string& key, const std::string& value) {
    if (key == "trigger-period") {
        // Nominal milliseconds between periodic triggers; 0 turns them off.
        char* end = nullptr;
        const double ms = std::strtod(value.c_str(), &end);
        if (value.empty() || !end || *end != '\0' || !std::isfinite(ms) || ms < 0.0 ||
            (ms > 0.0 && ms < 1.0) || ms > 3600000.0)
            return -1;
        triggerPeriodMs_ = ms;
        triggerPhaseMs_ = nominalNowMs();
        lastPeriodicTriggerMs_ = -1.0e300;
        scheduleWaitingLocked();
        changed_.notify_all();
        return 0;
    }
    if (key == "coefficients") {
        const auto parts = splitCommas(value);
        if (parts.size() != 4) return -1;
        std::array<double, 4> c{};
        for (size_t i = 0; i < 4; ++i) {
            if (parts[i].empty()) return -1;
            char* end = nullptr;
            c[i] = std::strtod(parts[i].c_str(), &end);
            if (!end || *end != '\0' || !std::isfinite(c[i])) return -1;
        }
        coefficients_ = c;
        rebuildMapLocked();
        return 0;
    }
    if (key == "hot-pixels") {
        if (!model_.hotPixelList) return -1;
        std::vector<uint16_t> list;
        const auto first = value.find_first_not_of(" \t");
        if (first != std::string::npos) {
            for (const std::string& part : splitCommas(value)) {
                if (part.empty() || part.size() > 5 ||
                    part.find_first_not_of("0123456789") != std::string::npos)
                    return -1;
                const long v = std::strtol(part.c_str(), nullptr, 10);
                if (v > 65535 || list.size() >= kMaxHotPixels) return -1;
                list.push_back(static_cast<uint16_t>(v));
            }
        }
        hotPixels_ = std::move(list);
        rebuildMapLocked();
        return 0;
    }
    if (key == "usb-speed") {
        if (value == "high") {
            if (!model_.highSpeedCapable) return -1;
            highSpeed_ = true;
        } else if (value == "full") {
            highSpeed_ = false;
        } else {
            return -1;
        }
        return 0;
    }
    return -1;
}

OceanInstrument::InPipe* OceanInstrument::pipeLocked(uint8_t endpoint) {
    for (InPipe& pipe : pipes_) {
        if (pipe.address != 0 && pipe.address == endpoint) return &pipe;
    }
    return nullptr;
}

double OceanInstrument::bytesPerMsLocked() const {
    return highSpeed_ ? kHighSpeedBytesPerMs : kFullSpeedBytesPerMs;
}

bool OceanInstrument::hasRoomLocked(const InPipe& pipe, size_t bytes) const {
    return pipe.queuedBytes + bytes <= kMaxQueuedBytes;
}

double OceanInstrument::queueLocked(InPipe& pipe, std::vector<uint8_t> bytes, double startMs) {
    const double base = std::max(startMs, pipe.lastReadyMs);
    const double ready = base + static_cast<double>(bytes.size()) / bytesPerMsLocked();
    pipe.lastReadyMs = ready;
    applyReplyFaultLocked(bytes);
    if (bytes.empty() || !hasRoomLocked(pipe, bytes.size())) return ready;
    Chunk chunk;
    pipe.queuedBytes += bytes.size();
    chunk.bytes = std::move(bytes);
    chunk.readyMs = ready;
    pipe.chunks.push_back(std::move(chunk));
    return ready;
}

bool OceanInstrument::getDescriptor(uint64_t generation, uint8_t type, uint8_t index,
                                    uint16_t languageId, uint8_t* buffer, size_t length,
                                    size_t* received) {
    static_cast<void>(languageId);  // the instrument has one language
    if (received) *received = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!aliveLocked(generation) || (!buffer && length > 0)) return false;
    std::vector<uint8_t> descriptor;
    if (type == 1 && index == 0) {
        descriptor = deviceDescriptorLocked();
    } else if (type == 3) {
        descriptor = stringDescriptorLocked(index);
    }
    if (descriptor.empty()) return false;  // the request stalls
    const size_t n = std::min(length, descriptor.size());
    std::copy_n(descriptor.begin(), n, buffer);
    if (received) *received = n;
    return true;
}

std::vector<uint8_t> OceanInstrument::deviceDescriptorLocked() const {
    std::vector<uint8_t> d(18, 0);
    d[0] = 18;
    d[1] = 1;
    putLe16(d, 2, model_.highSpeedCapable ? 0x0200 : 0x0110);
    d[4] = 0xFF;  // vendor-specific class
    d[7] = 64;
    putLe16(d, 8, model_.row->vendorId);
    putLe16(d, 10, model_.row->productId);
    const unsigned minorBcd = static_cast<unsigned>((firmwareMinor_ / 10) << 4 | firmwareMinor_ % 10);
    putLe16(d, 12, static_cast<unsigned>(firmwareMajor_) << 8 | minorBcd);
    d[14] = 1;  // iManufacturer
    d[15] = 2;  // iProduct
    d[16] = 0;  // no serial number string
    d[17] = 1;
    return d;
}

std::vector<uint8_t> OceanInstrument::stringDescriptorLocked(uint8_t index) const {
    std::string text;
    if (index == 0) return {4, 3, 0x09, 0x04};  // English (US)
    if (index == 1) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "OceanOptics %d.%02d", firmwareMajor_, firmwareMinor_);
        text = buf;
    } else if (index == 2) {
        text = std::string(model_.row->model) + " Spectrometer";
    } else {
        return {};
    }
    std::vector<uint8_t> d(2 + 2 * text.size(), 0);
    d[0] = static_cast<uint8_t>(d.size());
    d[1] = 3;
    for (size_t i = 0; i < text.size(); ++i) d[2 + 2 * i] = static_cast<uint8_t>(text[i]);
    return d;
}

bool OceanInstrument::writePipe(uint64_t generation, uint8_t endpoint, const uint8_t* data,
                                size_t length, size_t* transferred, int timeoutMs,
                                bool traceWrite) {
    if (transferred) *transferred = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!aliveLocked(generation) || endpoint != model_.row->pipes.command) return false;
    if (!data && length > 0) return false;
    if (traceWrite) trace_.write(endpoint, data, length);
    if (fault_ == FaultMode::Stall) {
        waitLocked(lock, generation, deadlineFor(timeoutMs), [] { return kNever; });
        return false;
    }
    if (transferred) *transferred = length;
    if (fault_ == FaultMode::NoReply || length == 0) return true;
    handleCommandLocked(data, length);
    changed_.notify_all();
    return true;
}

bool OceanInstrument::readPipe(uint64_t generation, uint8_t endpoint, uint8_t* buffer,
                               size_t length, size_t* transferred, int timeoutMs,
                               bool traceTimeout) {
    if (transferred) *transferred = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!aliveLocked(generation)) return false;
    InPipe* pipe = pipeLocked(endpoint);
    if (!pipe || (!buffer && length > 0)) return false;
    const auto result = waitLocked(lock, generation, deadlineFor(timeoutMs), [pipe] {
        return pipe->chunks.empty() ? kNever : pipe->chunks.front().readyMs;
    });
    if (result == WaitResult::Gone) return false;
    if (result == WaitResult::TimedOut) {
        if (traceTimeout) trace_.read(endpoint, 0);
        return false;
    }
    Chunk& chunk = pipe->chunks.front();
    const size_t n = std::min(length, chunk.bytes.size() - chunk.offset);
    std::copy_n(chunk.bytes.begin() + static_cast<std::ptrdiff_t>(chunk.offset), n, buffer);
    chunk.offset += n;
    pipe->queuedBytes -= n;
    if (chunk.offset >= chunk.bytes.size()) pipe->chunks.pop_front();
    if (transferred) *transferred = n;
    trace_.read(endpoint, n);
    return true;
}

void OceanInstrument::handleCommandLocked(const uint8_t* d, size_t n) {
    const double now = nominalNowMs();
    switch (d[0]) {
        case 0x01:  // initialise: also back to normal mode
            triggerMode_ = 0;
            waitingRequests_ = 0;
            setIntegrationLocked(kDefaultIntegrationMs);
            if (model_.row->family == kFamilyOceanUsb2000) sendSpectrumLocked();
            return;
        case 0x02:  // integration time; out-of-range values are ignored
            if (model_.integrationMicroseconds) {
                if (n < 5) return;
                const uint32_t us = static_cast<uint32_t>(d[1]) | static_cast<uint32_t>(d[2]) << 8 |
                                    static_cast<uint32_t>(d[3]) << 16 |
                                    static_cast<uint32_t>(d[4]) << 24;
                if (us >= 10 && us <= 65535000u) setIntegrationLocked(us / 1000.0);
            } else {
                if (n < 3) return;
                const unsigned ms = d[1] | d[2] << 8;
                if (ms >= 3) setIntegrationLocked(ms);
            }
            return;
        case 0x03: {  // strobe (lamp) enable
            if (n < 2) return;
            const unsigned value = d[1] | (n >= 3 ? d[2] << 8 : 0);
            light_.lamp = value != 0;
            return;
        }
        case 0x05:  // query information
            if (n < 2) return;
            queueLocked(pipes_[0], slotReplyLocked(d[1]), now);
            return;
        case 0x09:  // request spectrum
            if (triggerMode_ != 0) {
                requestTriggeredLocked();
            } else {
                sendSpectrumLocked();
            }
            return;
        case 0x0A: {  // trigger mode, 16-bit; a value the model lacks is ignored
            const OceanTriggerCodes& codes = model_.row->trigger;
            if (n < 3 || !codes.known) return;
            const unsigned value = d[1] | d[2] << 8;
            const auto* found = std::find(codes.values.begin(), codes.values.end(), value);
            if (found == codes.values.end()) return;
            triggerMode_ = static_cast<int>(found - codes.values.begin());
            // A new mode withdraws the requests that waited for a trigger.
            waitingRequests_ = 0;
            return;
        }
        case 0x6D:  // hot-pixel block
            if (!model_.hotPixelList || n < 2) return;
            queueLocked(pipes_[0], hotPixelBlockLocked(d[1] | (n >= 3 ? d[2] << 8 : 0)), now);
            return;
        case 0xFE:  // query status
            queueLocked(pipes_[0], statusLocked(), now);
            return;
        default:
            return;  // not a command of this instrument
    }
}

std::vector<uint8_t> OceanInstrument::slotReplyLocked(uint8_t slot) {
    const size_t length = slot == 0 ? kSerialReplyLength : kSlotReplyLength;
    std::string text;
    char buf[32];
    if (slot == 0) {
        if (serialBusyRemaining_ > 0) {
            --serialBusyRemaining_;
            text = kBusySerial;
        } else {
            text = serial_;
        }
    } else if (slot >= 1 && slot <= 4) {
        std::snprintf(buf, sizeof buf, "%.9g", coefficients_[slot - 1]);
        text = buf;
    } else if (slot == 5) {
        // The fraction of the mean light the bench scatters onto each pixel.
        std::snprintf(buf, sizeof buf, "%.9g", model_.strayLight);
        text = buf;
    } else if (slot >= 6 && slot <= 13) {
        // Linearisation polynomial P(v) = 1 - nonlinearity * v / fullScale:
        // v / P(v) undoes the simulated response exactly.
        const double c = slot == 6   ? 1.0
                         : slot == 7 ? -model_.nonlinearity / model_.fullScale
                                     : 0.0;
        std::snprintf(buf, sizeof buf, "%.9g", c);
        text = buf;
    } else if (slot == 14) {
        text = "1";
    } else if (slot == 0x11) {
        text = std::to_string(model_.hotPixelList ? hotPixels_.size() : 0);
    } else {
        text = "0";
    }
    std::vector<uint8_t> reply(length, 0);
    reply[0] = 0x05;
    reply[1] = slot;
    const size_t n = std::min(text.size(), length - 2);
    std::copy_n(text.begin(), n, reply.begin() + 2);
    return reply;
}

std::vector<uint8_t> OceanInstrument::hotPixelBlockLocked(unsigned byteOffset) const {
    std::vector<uint8_t> block(kHotPixelBlockLength, 0);
    const size_t first = byteOffset / 2;
    for (size_t k = 0; k < kHotPixelBlockLength / 2; ++k) {
        if (first + k < hotPixels_.size()) putLe16(block, 2 * k, hotPixels_[first + k]);
    }
    return block;
}

int OceanInstrument::packetsPerSpectrumLocked() const {
    const size_t total = 2 * static_cast<size_t>(model_.oceanPixels) + 1;
    auto packets = [](size_t bytes, size_t packet) { return (bytes + packet - 1) / packet; };
    if (!highSpeed_) return static_cast<int>(packets(total, kFullSpeedPacket));
    if (model_.row->pipes.spectrum2 == 0) return static_cast<int>(packets(total, kHighSpeedPacket));
    return static_cast<int>(packets(kHighSpeedFirstPart, kHighSpeedPacket) +
                            packets(total - kHighSpeedFirstPart, kHighSpeedPacket));
}

std::vector<uint8_t> OceanInstrument::statusLocked() const {
    std::vector<uint8_t> s(kStatusLength, 0);
    putLe16(s, 0, static_cast<unsigned>(model_.oceanPixels));
    const auto us = static_cast<uint32_t>(std::lround(integrationMsLocked() * 1000.0));
    s[2] = static_cast<uint8_t>(us);
    s[3] = static_cast<uint8_t>(us >> 8);
    s[4] = static_cast<uint8_t>(us >> 16);
    s[5] = static_cast<uint8_t>(us >> 24);
    s[6] = light_.lamp ? 1 : 0;  // strobe (lamp) enable
    s[9] = static_cast<uint8_t>(packetsPerSpectrumLocked());
    s[14] = highSpeed_ ? 0x80 : 0x00;
    return s;
}

void OceanInstrument::sendSpectrumLocked() { sendScanLocked(nextScanLocked()); }

void OceanInstrument::sendScanLocked(const ScanTiming& scan) {
    std::vector<uint16_t> counts;
    detector_.render(map_, scan.lengthMs, light_, false, sample_, noise_, counts);
    const size_t n = counts.size();
    std::vector<uint8_t> bytes(2 * n + 1, 0);
    if (model_.layout == OceanLayout::SplitBlocks) {
        for (size_t block = 0; block < n / 64; ++block) {
            for (size_t j = 0; j < 64; ++j) {
                const uint16_t v = counts[64 * block + j];
                bytes[128 * block + j] = static_cast<uint8_t>(v);
                bytes[128 * block + 64 + j] = static_cast<uint8_t>(v >> 8);
            }
        }
    } else {
        for (size_t i = 0; i < n; ++i) putLe16(bytes, 2 * i, counts[i]);
    }
    bytes[2 * n] = kSyncByte;

    InPipe& main = pipes_[1];
    const bool split = highSpeed_ && model_.row->pipes.spectrum2 != 0 && bytes.size() > kHighSpeedFirstPart;
    if (!split) {
        if (!hasRoomLocked(main, bytes.size())) return;  // instrument buffer full
        queueLocked(main, std::move(bytes), scan.endMs);
        return;
    }
    InPipe& first = pipes_[2];
    std::vector<uint8_t> head(bytes.begin(), bytes.begin() + kHighSpeedFirstPart);
    std::vector<uint8_t> rest(bytes.begin() + kHighSpeedFirstPart, bytes.end());
    if (!hasRoomLocked(first, head.size()) || !hasRoomLocked(main, rest.size())) return;
    const double headReady = queueLocked(first, std::move(head), scan.endMs);
    queueLocked(main, std::move(rest), headReady);
}

}  // namespace prismora::sim
