// Simulated instruments for a test: simulation on, a clean simulator and a
// fast time scale while the scope lives; the current device terminated and
// the simulator reset afterwards.
#pragma once

#include <string>
#include <vector>

namespace prismora::test {

class SimScope {
public:
    explicit SimScope(double timeScale = 0.01);
    ~SimScope();
    SimScope(const SimScope&) = delete;
    SimScope& operator=(const SimScope&) = delete;

    // Plugs in an instrument; fails the test when the model is refused.
    int attach(unsigned short vendorId, unsigned short productId, const char* serial = nullptr);
};

// True while the simulated instruments are presented as kernel devices
// (testing/kernel) and reached through the platform backends.
bool atKernelLevel();

// The time scale a case asks for, raised at the kernel level to what its
// emulation keeps on a busy machine (an input report per nominal
// millisecond, URBs through umockdev's socket).
inline constexpr double kKernelLevelMinTimeScale = 0.05;
double sustainableTimeScale(double asked);

// For a case about what only the in-library level does (or a time scale
// the kernel-level emulation cannot keep): skipped there, with the reason.
#define PRISMORA_SKIP_AT_KERNEL_LEVEL(reason) \
    do {                                      \
        if (::prismora::test::atKernelLevel()) GTEST_SKIP() << (reason); \
    } while (0)

// Discovery through the export; the handle, or null.
void* discoverDevice(int accessCode = 0);

// The host-to-device traffic of one instrument, one entry per transfer.
std::vector<std::string> traceLines(int id);
// Only the writes ("W ..." lines).
std::vector<std::string> traceWrites(int id);

}  // namespace prismora::test
