#include "bench_support.h"

#include "PrismoraSDK.h"
#include "PrismoraSim.h"
#include "2_device/device_record.h"
#include "7_connection/discovery.h"
#include "8_api/library_load.h"
#include "2_device/model_tables.h"
#include "4_sim/sim_registry.h"
#include "4_protocol/hid_protocol.h"
#include "4_protocol/ocean_protocol.h"
#include "3_transport/backends.h"
#include "3_transport/hid_transport.h"

#include <string_view>
#include "3_transport/ocean_transport.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <streambuf>

namespace prismora::bench {

Meter& threadMeter() {
    thread_local Meter meter;
    return meter;
}

// --- metered transport -------------------------------------------------------
namespace {

// Time inside one backend call, added to the calling thread's meter; what
// the backend allocates is not counted as the library's.
class InTransport {
public:
    InTransport() : start_(Clock::now()) {}
    ~InTransport() {
        Meter& meter = threadMeter();
        meter.transportNs += nsSince(start_);
        ++meter.transportCalls;
    }
    InTransport(const InTransport&) = delete;
    InTransport& operator=(const InTransport&) = delete;

private:
    UncountedAllocations uncounted_;
    Clock::time_point start_;
};

class MeteredHid final : public transport::HidBackend {
public:
    const char* name() const override { return "metered"; }
    std::vector<std::string> enumerate(uint16_t vendorId, uint16_t productId) override {
        InTransport in;
        return transport::hid().enumerate(vendorId, productId);
    }
    bool installationPending() override {
        InTransport in;
        return transport::hid().installationPending();
    }
    int open(const std::string& path, transport::HidHandle* handle) override {
        InTransport in;
        return transport::hid().open(path, handle);
    }
    int writeReport(transport::HidHandle handle, const uint8_t* report, size_t length,
                    int timeoutMs) override {
        InTransport in;
        return transport::hid().writeReport(handle, report, length, timeoutMs);
    }
    int readReport(transport::HidHandle handle, uint8_t* buffer, size_t length, int timeoutMs,
                   size_t* received) override {
        InTransport in;
        return transport::hid().readReport(handle, buffer, length, timeoutMs, received);
    }
    void flushInput(transport::HidHandle handle) override {
        InTransport in;
        transport::hid().flushInput(handle);
    }
    void close(transport::HidHandle handle) override {
        InTransport in;
        transport::hid().close(handle);
    }
};

class MeteredUsb final : public transport::UsbBackend {
public:
    const char* name() const override { return "metered"; }
    bool openCandidate(int index, transport::UsbHandle* handle) override {
        InTransport in;
        return transport::usb().openCandidate(index, handle);
    }
    bool getDescriptor(transport::UsbHandle handle, uint8_t type, uint8_t index,
                       uint16_t languageId, uint8_t* buffer, size_t length,
                       size_t* received) override {
        InTransport in;
        return transport::usb().getDescriptor(handle, type, index, languageId, buffer, length,
                                              received);
    }
    bool writePipe(transport::UsbHandle handle, uint8_t endpoint, const uint8_t* data,
                   size_t length, size_t* transferred, int timeoutMs) override {
        InTransport in;
        return transport::usb().writePipe(handle, endpoint, data, length, transferred, timeoutMs);
    }
    bool readPipe(transport::UsbHandle handle, uint8_t endpoint, uint8_t* buffer, size_t length,
                  size_t* transferred, int timeoutMs) override {
        InTransport in;
        return transport::usb().readPipe(handle, endpoint, buffer, length, transferred, timeoutMs);
    }
    void close(transport::UsbHandle handle) override {
        InTransport in;
        transport::usb().close(handle);
    }
};

}  // namespace

void installMeteredTransport() {
    static MeteredHid hid;
    static MeteredUsb usb;
    static ScopedHidBackend hidScope(hid);
    static ScopedOceanBackend usbScope(usb);
}

// --- models -------------------------------------------------------------------

const std::vector<Model>& models() {
    static const std::vector<Model> list = {
        {"pid6", 0x1C6B, 6},        {"pid9", 0x1C6B, 9},        {"pid10", 0x1C6B, 10},
        {"pid13", 0x1C6B, 13},      {"pid15", 0x1C6B, 15},      {"pid17", 0x1C6B, 17},
        {"pid26", 0x1C6B, 26},      {"USB2000", 0x2457, 0x1002}, {"HR4000", 0x2457, 0x1012},
        {"USB650", 0x2457, 0x1014}, {"USB4000", 0x2457, 0x1022}, {"USB325", 0x2457, 0x1024},
    };
    return list;
}

const Model* findModel(const std::string& name) {
    for (const Model& m : models())
        if (name == m.name) return &m;
    return nullptr;
}

// --- sessions -----------------------------------------------------------------

SimSession::SimSession(const Model& model, double setupScale) : model_(model) {
    SpecExt_TerminateCurrentDevice();
    SpecSim_Enable(1);
    SpecSim_Reset();
    SpecSim_SetTimeScale(setupScale);
    simId_ = SpecSim_Attach(model.vendorId, model.productId, nullptr);
    if (simId_ < 1) return;
    void* handles[1] = {nullptr};
    int count = 1;
    if (Spec_GetDevices(oceanAccessCode(), nullptr, 0, handles, &count) == SPEC_SUCCESS &&
        count == 1)
        device_ = handles[0];
}

SimSession::~SimSession() {
    // Termination joins the collection thread; a fast scale keeps that short.
    SpecSim_SetTimeScale(1e-3);
    if (device_ != nullptr) Spec_TerminateDevice(device_);
    SpecExt_TerminateCurrentDevice();
    SpecSim_Reset();
}

double SimSession::instrumentIntegrationMs() const {
    const auto instrument = sim::Registry::instance().find(simId_);
    return instrument ? instrument->integrationMs() : 0.0;
}

int SimSession::pixels() const {
    int n = 0;
    Spec_GetNumberOfPixels(device_, &n);
    return n;
}

SpecDeviceSettings SimSession::settings() const {
    SpecDeviceSettings settings{};
    Spec_GetDeviceSettings(device_, &settings);
    std::free(settings.vLedWavelengths.pBegin);
    settings.vLedWavelengths = SpecDoubleList{nullptr, nullptr, nullptr};
    return settings;
}

bool startCalibratedCollection(SimSession& session) {
    void* device = session.device();
    if (Spec_InitializeDevice(device) != SPEC_SUCCESS) return false;
    if (Spec_SetActiveChannel(device, 1) != SPEC_SUCCESS) return false;
    const SpecDeviceSettings settings = session.settings();
    SpecHLSampleParams params{};
    params.nSampleTime = 50;
    params.nWavelengthSmoothing = 0;
    params.nSamplesToAverage = 1;
    params.fWavelengthRangeMin = settings.fWavelengthWindowMin;
    params.fWavelengthRangeMax = settings.fWavelengthWindowMax;
    int sampleTimeMs = 0;
    if (SpecHL_OneStepCalibration(device, &params, &sampleTimeMs) != SPEC_SUCCESS) return false;
    return Spec_SetActiveChannelCalibrationState(device, 1) == SPEC_SUCCESS;
}

namespace {
std::unique_ptr<SimSession>& sharedSlot() {
    static std::unique_ptr<SimSession> slot;
    return slot;
}
}  // namespace

SimSession& sharedSession(const Model& model, double setupScale) {
    auto& slot = sharedSlot();
    if (!slot || &slot->model() != &model || !slot->ok()) {
        slot.reset();
        slot = std::make_unique<SimSession>(model, setupScale);
    }
    SpecSim_SetTimeScale(setupScale);
    return *slot;
}

void dropSharedSession() { sharedSlot().reset(); }

// --- the instrument's own limit ---------------------------------------------------

double simulatedTransferMs(const Model& model) {
    const SpecDeviceRecord& r = currentRecord();
    const double n = SpecMW_GetRawPixelCount(currentRecord());
    if (model.maker()) {
        const double payload = static_cast<double>(HidReportLength(currentRecord())) - 1.0;
        return std::ceil(2.0 * n / payload) * 1.0;  // one report per millisecond
    }
    const double bytes = 2.0 * n + 1.0;
    const bool high = r.nUsbSpeedMode == kOceanSpeedHigh;
    return bytes / (high ? 30000.0 : 1000.0);
}

namespace {

// How the simulated detectors schedule their scans (src/4_sim/sim_instrument.h).
enum class ScanTiming {
    // Each request starts a new integration once the previous one is over.
    Triggered,
    // Scan after scan at the current integration time; a request is
    // answered by the first scan that ends at least one integration time
    // after it.
    Continuous,
};
constexpr ScanTiming kMakerScanTiming = ScanTiming::Triggered;
constexpr ScanTiming kOceanScanTiming = ScanTiming::Continuous;

}  // namespace

double instrumentPeriodMs(const Model& model, double integrationMs, double gapMs) {
    const double transfer = simulatedTransferMs(model);
    const ScanTiming timing = model.maker() ? kMakerScanTiming : kOceanScanTiming;
    if (timing == ScanTiming::Triggered) return integrationMs + transfer + gapMs;
    // The next request leaves transfer + gap after a scan ended (on the scan
    // grid); the scan that answers it ends on the grid, at least one
    // integration time later: the whole scans covering transfer + gap, + 1.
    const double t = integrationMs;
    return t * (std::floor((transfer + gapMs) / t) + 2.0);
}

// --- run options -------------------------------------------------------------

namespace {
bool gFullRun = false;
}

bool fullRun() { return gFullRun; }
void setFullRun(bool full) { gFullRun = full; }

// --- output -------------------------------------------------------------------
namespace {

class FdStreambuf final : public std::streambuf {
public:
    explicit FdStreambuf(int fd) : fd_(fd) { setp(buffer_.data(), buffer_.data() + buffer_.size()); }

protected:
    int_type overflow(int_type c) override {
        if (sync() != 0) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override {
        const char* p = pbase();
        while (p < pptr()) {
            const ssize_t n = ::write(fd_, p, static_cast<size_t>(pptr() - p));
            if (n <= 0) return -1;
            p += n;
        }
        setp(buffer_.data(), buffer_.data() + buffer_.size());
        return 0;
    }

private:
    int fd_;
    std::array<char, 4096> buffer_{};
};

}  // namespace

std::ostream& separateReportFromLog() {
    std::fflush(stdout);
    static const int report = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    static FdStreambuf buffer(report);
    static std::ostream stream(&buffer);
    return stream;
}

int64_t countLogLinesImpl(void (*call)(void*), void* context) {
    std::fflush(stdout);
    std::FILE* file = std::tmpfile();
    if (file == nullptr) return -1;
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(::fileno(file), STDOUT_FILENO);
    call(context);
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::rewind(file);
    int64_t lines = 0;
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file))
        if (c == '\n') ++lines;
    std::fclose(file);
    return lines;
}

double percentile(const std::vector<int64_t>& sorted, double q) {
    if (sorted.empty()) return 0.0;
    const double at = q * static_cast<double>(sorted.size() - 1);
    const size_t i = static_cast<size_t>(std::floor(at));
    const size_t j = std::min(i + 1, sorted.size() - 1);
    const double f = at - static_cast<double>(i);
    return static_cast<double>(sorted[i]) * (1.0 - f) + static_cast<double>(sorted[j]) * f;
}

}  // namespace prismora::bench

namespace prismora::bench {

int runBenchmarks(int argc, char** argv, void (*registerAll)()) {
    prismora::loadLibrary();
    // Our one option; everything else is Google Benchmark's.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--full")
            setFullRun(true);
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    std::ostream& report = separateReportFromLog();
    installMeteredTransport();
    SpecSim_Enable(1);
    registerAll();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::ConsoleReporter console(benchmark::ConsoleReporter::OO_Tabular);
    console.SetOutputStream(&report);
    console.SetErrorStream(&report);
    benchmark::RunSpecifiedBenchmarks(&console);
    dropSharedSession();
    benchmark::Shutdown();
    report.flush();
    return 0;
}

}  // namespace prismora::bench
