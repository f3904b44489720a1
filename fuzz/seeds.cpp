// Writes the seed corpora of the fuzz targets: every driver is run against
// simulated instruments of the models it covers, and the replies the
// library received are recorded in the targets' input encoding
// (support/fuzz_source.h).  Replaying a seed gives the library the same
// replies again, so the fuzzer starts from real traffic.
//
//   fuzz_seeds <directory>      writes <directory>/<target>/seed-<n>
#include "drivers/drivers.h"
#include "support/fuzz_source.h"

#include "PrismoraSim.h"
#include "3_transport/backends.h"
#include "3_transport/hid_transport.h"
#include "3_transport/ocean_transport.h"
#include "8_api/library_load.h"

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using prismora::fuzz::Driver;
using Choices = std::deque<uint8_t>;

constexpr double kTimeScale = 0.01;
constexpr uint16_t kWavelengthMax[] = {725, 900, 850, 900, 850, 950, 950};  // by model index

std::vector<Choices> variants(const std::string& target) {
    std::vector<Choices> v;
    if (target == "hid_info") {
        for (uint8_t m = 0; m < 7; ++m)
            for (uint8_t hires : {1, 0}) v.push_back({m, hires});
    } else if (target == "hid_wavelengths") {
        for (uint8_t m = 0; m < 7; ++m)
            for (uint8_t hires : {1, 0})
                v.push_back({m, hires, static_cast<uint8_t>(kWavelengthMax[m] >> 8),
                             static_cast<uint8_t>(kWavelengthMax[m] & 0xFF)});
    } else if (target == "hid_spectrum") {
        for (uint8_t m = 0; m < 7; ++m) {
            const uint16_t first = m == 0 ? 16 : 48;
            const uint16_t pixels = m == 0 ? 200 : 1500;
            for (uint8_t dark : {0, 1})
                v.push_back({m, 1, static_cast<uint8_t>(first >> 8), static_cast<uint8_t>(first),
                             0, 1, static_cast<uint8_t>(pixels >> 8), static_cast<uint8_t>(pixels),
                             1, 1, dark, 1});
        }
    } else if (target == "ocean_information" || target == "ocean_descriptors") {
        for (uint8_t m = 0; m < 6; ++m) v.push_back({m});
    } else if (target == "ocean_spectrum") {
        for (uint8_t m = 0; m < 6; ++m)
            for (uint8_t speed : {0, 1, 2}) v.push_back({m, speed, 0, 1, 1});
    } else if (target == "spectrum_processing") {
        v.push_back({});
        v.push_back({0x0F, 0x00});  // 3840 pixels
    } else if (target == "connection") {
        for (uint8_t m = 0; m < 13; ++m) v.push_back({m, 1});
        v.push_back({1, 0});  // product id 9 at low resolution
    }
    return v;
}

bool writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path root(argv[1]);
    // The library's log goes to standard output; it is not wanted here.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::fclose(stdout);
    prismora::loadLibrary();
    prismora::transport::setSimulationEnabled(true);

    int written = 0;
    for (const prismora::fuzz::NamedDriver& d : prismora::fuzz::kDrivers) {
        const std::filesystem::path dir = root / d.name;
        std::filesystem::create_directories(dir);
        int n = 0;
        for (const Choices& choices : variants(d.name)) {
            prismora::fuzz::Recorder recorder(choices, kTimeScale);
            prismora::fuzz::RecordingHidBackend hid(recorder);
            prismora::fuzz::RecordingUsbBackend usb(recorder);
            {
                prismora::ScopedHidBackend scopedHid(hid);
                prismora::ScopedOceanBackend scopedUsb(usb);
                d.driver(recorder);
            }
            SpecSim_Reset();
            const std::filesystem::path file = dir / ("seed-" + std::to_string(n++));
            if (!writeFile(file, recorder.stream())) {
                std::fprintf(stderr, "cannot write %s\n", file.c_str());
                return 1;
            }
            ++written;
        }
        std::fprintf(stderr, "%-20s %d seeds\n", d.name, n);
    }
    std::fprintf(stderr, "%d seeds in %s\n", written, root.c_str());
    return 0;
}
