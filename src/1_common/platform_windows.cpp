// The operating-system services of platform.h on Windows.
#include "1_common/platform.h"

#include <windows.h>
#include <timeapi.h>

#include <algorithm>
#include <chrono>

namespace prismora::platform {
namespace {

// Windows sleeps in whole timer ticks: Sleep() and winpthreads' nanosleep
// truncate to milliseconds (a pause under 1 ms becomes Sleep(0) and
// vanishes) and wake on the system timer, whose period is 15.6 ms unless
// raised (beginFineTimer below).  A pause therefore waits on a waitable
// timer, high-resolution where the system has one (Windows 10 1803 and
// later), for all but the last part, and yields the processor until the
// deadline for the rest, so that it never ends early.
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

// Below this much remaining time the pause yields instead of waiting on a
// timer, which could wake a whole tick late.
constexpr auto kYieldBelow = std::chrono::milliseconds(1);

class WaitableTimer {
public:
    WaitableTimer() {
        handle_ = ::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                           TIMER_ALL_ACCESS);
        if (handle_ == nullptr) handle_ = ::CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    }
    ~WaitableTimer() {
        if (handle_ != nullptr) ::CloseHandle(handle_);
    }
    WaitableTimer(const WaitableTimer&) = delete;
    WaitableTimer& operator=(const WaitableTimer&) = delete;

    // Waits about `d` (at least 100 ns ticks of it); false when no timer
    // could be made.
    bool wait(std::chrono::steady_clock::duration d) {
        if (handle_ == nullptr) return false;
        const auto ticks = std::chrono::duration_cast<std::chrono::duration<LONGLONG, std::ratio<1, 10000000>>>(d).count();
        LARGE_INTEGER due;
        due.QuadPart = -std::max<LONGLONG>(ticks, 1);  // negative: relative
        if (!::SetWaitableTimer(handle_, &due, 0, nullptr, nullptr, FALSE)) return false;
        return ::WaitForSingleObject(handle_, INFINITE) == WAIT_OBJECT_0;
    }

private:
    HANDLE handle_ = nullptr;
};

void preciseSleepUntil(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return;
        const auto left = deadline - now;
        if (left > kYieldBelow) {
            // One timer per pause: pauses come from any thread, and making a
            // timer costs microseconds against the milliseconds waited.  (Not
            // a thread_local one: a thread_local with a destructor makes the
            // mingw runtime hold the DLL loaded, so FreeLibrary would never
            // unload it.)
            WaitableTimer timer;
            if (timer.wait(left - kYieldBelow / 2)) continue;
            ::Sleep(static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
            continue;
        }
        if (!::SwitchToThread()) ::Sleep(0);
    }
}

}  // namespace

long currentThreadId() { return static_cast<long>(::GetCurrentThreadId()); }

long currentProcessId() { return 0; }

void* pinModule() {
    // The module that contains this function.
    HMODULE module = nullptr;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                              reinterpret_cast<LPCWSTR>(&pinModule), &module))
        return nullptr;
    return module;
}

void unpinModule(void* pin) {
    if (pin != nullptr) ::FreeLibrary(static_cast<HMODULE>(pin));
}

void atFork(void (*)(), void (*)(), void (*)()) {}

void sleepFor(std::chrono::steady_clock::duration d) {
    preciseSleepUntil(std::chrono::steady_clock::now() + d);
}

void sleepUntil(std::chrono::steady_clock::time_point deadline) { preciseSleepUntil(deadline); }

void beginFineTimer() { ::timeBeginPeriod(1); }
void endFineTimer() { ::timeEndPeriod(1); }

}  // namespace prismora::platform
