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

// Discovery through the export; the handle, or null.
void* discoverDevice(int accessCode = 0);

// The host-to-device traffic of one instrument, one entry per transfer.
std::vector<std::string> traceLines(int id);
// Only the writes ("W ..." lines).
std::vector<std::string> traceWrites(int id);

}  // namespace prismora::test
