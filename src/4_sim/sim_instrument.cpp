#include "4_sim/sim_instrument.h"

#include "PrismoraSDK.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>

namespace prismora::sim {
namespace {

constexpr double kDefaultHidIntegrationMs = 30.0;
constexpr double kDefaultOceanIntegrationMs = 10.0;

}  // namespace

double nominalNowMs() { return static_cast<double>(clock::nominalTicks()) / 10000.0; }

bool parseFirmware(const std::string& text, int* major, int* minor) {
    const auto dot = text.find('.');
    if (dot == std::string::npos || dot == 0 || dot > 3) return false;
    const std::string a = text.substr(0, dot);
    const std::string b = text.substr(dot + 1);
    if (b.empty() || b.size() > 2) return false;
    if (a.find_first_not_of("0123456789") != std::string::npos) return false;
    if (b.find_first_not_of("0123456789") != std::string::npos) return false;
    const int maj = std::atoi(a.c_str());
    int min = std::atoi(b.c_str());
    if (b.size() == 1) min *= 10;  // "2.5" is 2.50
    if (maj > 255) return false;
    *major = maj;
    *minor = min;
    return true;
}

Instrument::Instrument(int id, const SimModel& model, std::string serial)
    : id_(id),
      model_(model),
      serial_(std::move(serial)),
      noise_(noiseSeed(id, serial_.c_str())),
      detector_(model),
      integrationMs_(model.hid() ? kDefaultHidIntegrationMs
                                                     : kDefaultOceanIntegrationMs),
      scanStartMs_(nominalNowMs()),
      scanLengthMs_(integrationMs_) {
    if (!model.hid()) {
        firmwareMajor_ = 1;
        firmwareMinor_ = 30;
    }
}

std::string Instrument::serial() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return serial_;
}

void Instrument::renewInForkedChild() {
    // Not destroyed first: destroying a condition variable waits for its
    // waiters, which are gone.  Reusing the storage ends the old object.
    new (&changed_) std::condition_variable;
    mutex_.unlock();
}

bool Instrument::plugged() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return plugged_;
}

uint64_t Instrument::generation() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return generation_;
}

void Instrument::unplug() {
    std::lock_guard<std::mutex> lock(mutex_);
    plugged_ = false;
    fault_ = FaultMode::Unplug;
    clearPendingLocked();
    changed_.notify_all();
}

int Instrument::applyFault(const FaultChange& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (change.clearAll) {
        fault_ = FaultMode::None;
        serialBusyRemaining_ = 0;
    }
    if (change.setSerialBusy) serialBusyRemaining_ = change.serialBusy;
    if (change.setMode) fault_ = change.mode;
    const bool wantPlugged = fault_ != FaultMode::Unplug;
    if (wantPlugged != plugged_) {
        if (wantPlugged) {
            // Plugged in again: a new device node; old handles stay dead.
            ++generation_;
        }
        plugged_ = wantPlugged;
        clearPendingLocked();
    }
    if (change.queueLeftovers) queueLeftoversLocked();
    changed_.notify_all();
    return SPEC_SUCCESS;
}

int Instrument::setSample(const Sample& sample) {
    if (!std::isfinite(sample.centerNm) || !std::isfinite(sample.fwhmNm) ||
        !std::isfinite(sample.peakAbsorbance) || sample.peakAbsorbance < 0.0 ||
        sample.peakAbsorbance > 20.0)
        return SPEC_ERR_INVALID_ARGUMENT;
    if (sample.peakAbsorbance > 0.0 && !(sample.fwhmNm > 0.0 && sample.centerNm > 0.0))
        return SPEC_ERR_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> lock(mutex_);
    sample_ = sample.peakAbsorbance > 0.0 ? sample : Sample{};
    return SPEC_SUCCESS;
}

int Instrument::setProperty(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (key == "firmware") {
        int major = 0;
        int minor = 0;
        if (!parseFirmware(value, &major, &minor)) return SPEC_ERR_INVALID_ARGUMENT;
        firmwareMajor_ = major;
        firmwareMinor_ = minor;
        firmwareChangedLocked();
        return SPEC_SUCCESS;
    }
    if (key == "serial") {
        if (!acceptsSerialLocked(value)) return SPEC_ERR_INVALID_ARGUMENT;
        serial_ = value;
        return SPEC_SUCCESS;
    }
    const int status = setModelPropertyLocked(key, value);
    return status == 0 ? SPEC_SUCCESS : SPEC_ERR_INVALID_ARGUMENT;
}

std::string Instrument::traceText() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return trace_.text();
}

int Instrument::sendTrigger() { return SPEC_ERR_INVALID_ARGUMENT; }

void Instrument::clearTrace() {
    std::lock_guard<std::mutex> lock(mutex_);
    trace_.clear();
}

FaultMode Instrument::faultMode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fault_;
}

double Instrument::integrationMs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return integrationMs_;
}

LightState Instrument::lightState() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return light_;
}

clock::SteadyClock::time_point Instrument::deadlineFor(int timeoutMs) {
    if (timeoutMs <= 0) return clock::SteadyClock::now();
    return clock::deadlineAfter(timeoutMs);
}

void Instrument::advanceScansLocked(double nowMs) {
    double end = scanStartMs_ + scanLengthMs_;
    if (end > nowMs) return;
    // The running scan is over; every later one runs at the current time.
    scanStartMs_ = end;
    scanLengthMs_ = integrationMs_;
    if (scanStartMs_ + scanLengthMs_ <= nowMs) {
        const double skipped = std::floor((nowMs - scanStartMs_) / integrationMs_);
        scanStartMs_ += skipped * integrationMs_;
        if (scanStartMs_ + integrationMs_ <= nowMs) scanStartMs_ += integrationMs_;
    }
}

void Instrument::setIntegrationLocked(double ms) {
    advanceScansLocked(nominalNowMs());
    integrationMs_ = ms;
}

Instrument::ScanTiming Instrument::nextScanLocked() {
    const double now = nominalNowMs();
    advanceScansLocked(now);
    double end = scanStartMs_ + scanLengthMs_;
    double length = scanLengthMs_;
    const double earliest = now + integrationMs_;
    if (end < earliest || end <= lastDeliveredEndMs_) {
        // A later scan, at the current integration time.
        const double need = std::max(earliest, lastDeliveredEndMs_);
        double steps = std::ceil((need - end) / integrationMs_);
        if (steps < 1.0) steps = 1.0;
        double candidate = end + steps * integrationMs_;
        if (candidate <= lastDeliveredEndMs_) candidate += integrationMs_;
        end = candidate;
        length = integrationMs_;
    }
    lastDeliveredEndMs_ = end;
    return ScanTiming{length, end};
}

Instrument::ScanTiming Instrument::triggeredScanAtLocked(double startMs) {
    const double start = std::max(startMs, lastDeliveredEndMs_);
    lastDeliveredEndMs_ = start + integrationMs_;
    return ScanTiming{integrationMs_, lastDeliveredEndMs_};
}

void Instrument::applyReplyFaultLocked(std::vector<uint8_t>& bytes) {
    if (fault_ == FaultMode::ShortReply) {
        bytes.resize(bytes.size() / 2);
    } else if (fault_ == FaultMode::Garbage) {
        for (uint8_t& b : bytes) b = noise_.byte();
    }
}

}  // namespace prismora::sim
