// Shared pieces of the reliability tests: the table of simulated models,
// what counts as a status the library may report, a watchdog that turns a
// hang into a clear failure, and a way to keep the library's diagnostic log
// (thousands of lines per connection) out of the test output.
#pragma once

#include "PrismoraSDK.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace prismora::reliability {

inline constexpr int kAccessCode = 47056;
inline constexpr uint16_t kMaker = 0x1C6B;
inline constexpr uint16_t kOcean = 0x2457;

struct Model {
    uint16_t vendorId;
    uint16_t productId;
    const char* name;
    bool maker() const { return vendorId == kMaker; }
    // The USB2000+ is discovered but has no pixel layout: nothing to acquire.
    bool acquires() const { return !(vendorId == kOcean && productId == 0x101E); }
};

inline constexpr Model kModels[] = {
    {kMaker, 6, "Prismora"},          {kMaker, 9, "PrismoraPlus"},
    {kMaker, 10, "UVSpec"},           {kMaker, 13, "EmissionsSpec"},
    {kMaker, 15, "Fluorometer"},      {kMaker, 17, "NavrelPrismoraPlus"},
    {kMaker, 26, "NavrelVisible"},    {kOcean, 0x1002, "USB2000"},
    {kOcean, 0x1012, "HR4000"},       {kOcean, 0x1014, "USB650"},
    {kOcean, 0x101E, "USB2000Plus"},  {kOcean, 0x1022, "USB4000"},
    {kOcean, 0x1024, "USB325"},
};

inline std::string modelName(const ::testing::TestParamInfo<Model>& info) {
    return info.param.name;
}

// A status the library documents: success, one of its negative codes, the
// Ocean Optics pipe failure (1), the HID time-out (1460) or an operating
// system error number passed through from the HID transport.
inline bool isLibraryStatus(int status) {
    switch (status) {
        case SPEC_SUCCESS:
        case SPEC_ERR_FAILED:
        case SPEC_ERR_DEVICE_ALREADY_OPEN:
        case SPEC_ERR_DEVICE_OFFLINE:
        case SPEC_ERR_ALREADY_INITIALIZED:
        case SPEC_ERR_INVALID_ARGUMENT:
        case SPEC_ERR_LOCK_TIMEOUT:
        case SPEC_ERR_COLLECTION_STOPPED:
        case SPEC_ERR_NOT_SUPPORTED:
        case SPEC_ERR_USB_TRANSFER:
        case SPEC_ERR_TIMEOUT: return true;
#ifdef _WIN32
        // A Windows system error code (ERROR_DEVICE_NOT_CONNECTED is 1167).
        default: return status > 1 && status < 16000;
#else
        default: return status > 1 && status < 200;  // errno
#endif
    }
}

// Ends the process with a message when a guarded stretch of code has not
// finished within `limit` of real time: a hang becomes a failure that names
// what hung instead of a silent ctest time-out.  The limit is generous (the
// work guarded takes milliseconds), so sanitizer builds never come near it.
class Watchdog {
public:
    Watchdog(std::string what, std::chrono::seconds limit = std::chrono::seconds(60))
        : what_(std::move(what)), thread_([this, limit] { watch(limit); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    void watch(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (changed_.wait_for(lock, limit, [this] { return done_; })) return;
        std::fprintf(stderr, "HANG: %s did not finish within %lld s\n", what_.c_str(),
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::abort();
    }

    std::string what_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;
};

// Sends standard output (the library's log) to /dev/null while alive.
class QuietLog {
public:
    QuietLog() {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        if (saved_ >= 0 && null >= 0) ::dup2(null, STDOUT_FILENO);
        if (null >= 0) ::close(null);
    }
    ~QuietLog() {
        std::fflush(stdout);
        if (saved_ >= 0) {
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
        }
    }
    QuietLog(const QuietLog&) = delete;
    QuietLog& operator=(const QuietLog&) = delete;

private:
    int saved_ = -1;
};

// Failures are also written to standard error: standard output, where
// GoogleTest reports them, is silenced by QuietLog during the heavy parts.
class FailuresToStderr : public ::testing::EmptyTestEventListener {
public:
    void OnTestPartResult(const ::testing::TestPartResult& result) override {
        if (!result.failed()) return;
        std::fprintf(stderr, "%s:%d: Failure\n%s\n", result.file_name() ? result.file_name() : "?",
                     result.line_number(), result.message());
    }
};

inline const bool kFailuresToStderr = [] {
    // The listener list takes ownership.
    ::testing::UnitTest::GetInstance()->listeners().Append(
        std::make_unique<FailuresToStderr>().release());
    return true;
}();

// Pixel count of the current device (-1 when it cannot be read).
inline int pixelsOf(void* device) {
    int n = -1;
    if (Spec_GetNumberOfPixels(device, &n) != SPEC_SUCCESS) return -1;
    return n;
}

// A positive whole number from the environment, or `fallback`.
inline int envCount(const char* name, int fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    return (end && *end == '\0' && n > 0 && n < 10000000) ? static_cast<int>(n) : fallback;
}

}  // namespace prismora::reliability
