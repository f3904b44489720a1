// The counts model of the simulated instruments: light sources, an optional
// absorbing sample, the detector's response, dark offset and dark current,
// shot and read noise from a seeded generator, and saturation.
#pragma once

#include "4_sim/sim_models.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace prismora::sim {

// Small, fast, seedable generator (splitmix64).  Each instrument owns one, so
// the same sequence of commands gives the same counts on every run.
class NoiseSource {
public:
    explicit NoiseSource(uint64_t seed = 0) : state_(seed) {}
    uint64_t next();
    double uniform();   // [0, 1)
    double gaussian();  // mean 0, standard deviation 1
    uint8_t byte() { return static_cast<uint8_t>(next() >> 56); }

private:
    uint64_t state_;
    bool haveSpare_ = false;
    double spare_ = 0.0;
};

// Seed of an instrument's generator, from its id and serial text.
uint64_t noiseSeed(int id, const char* serial);

// A Gaussian absorption band in the light path.
struct Sample {
    double centerNm = 0.0;
    double fwhmNm = 0.0;
    double peakAbsorbance = 0.0;

    bool present() const { return peakAbsorbance > 0.0 && fwhmNm > 0.0; }
    double absorbance(double nm) const;
    double transmittance(double nm) const;  // 10^-A(nm)
};

// Which light reaches the detector.
struct LightState {
    bool lamp = true;              // tungsten-halogen lamp (plus deuterium on UV models)
    bool ledB = false;
    bool ledC = false;
    double levelLedFraction = 0.0;  // dimmable LED, 0..1
};

enum class PixelKind : uint8_t {
    Junk,    // leading pixels without valid data (near zero)
    Masked,  // optically dark: offset and dark current only
    Active,  // sees the light
    Dummy,   // trailing pixels past the active area (dark)
};

// The geometry of one spectrum: a wavelength and a kind per pixel, plus the
// pixels with a raised dark current (hot pixels).
struct PixelMap {
    std::vector<double> wavelengths;
    std::vector<PixelKind> kinds;
    std::vector<uint8_t> hot;  // 1 for a hot pixel (same size, or empty)
};

class Detector {
public:
    explicit Detector(const SimModel& model);

    // Expected light counts per ms of integration at a wavelength.
    double lightPerMs(double nm, const LightState& light, const Sample& sample) const;
    // Expected counts of a pixel (noise-free, before saturation).
    double expectedCounts(const PixelMap& map, size_t pixel, double integrationMs,
                          const LightState& light, bool shutterClosed,
                          const Sample& sample) const;
    // One scan: counts of every pixel of the map, with noise and saturation.
    void render(const PixelMap& map, double integrationMs, const LightState& light,
                bool shutterClosed, const Sample& sample, NoiseSource& noise,
                std::vector<uint16_t>& counts) const;

    int fullScale() const { return fullScale_; }
    double darkOffset() const { return darkOffset_; }
    double darkCurrentPerMs() const { return darkCurrentPerMs_; }

    // Raw lamp spectrum times detector response (arbitrary units).
    double lampShape(double nm) const;

private:
    int fullScale_;
    double darkOffset_;
    double darkCurrentPerMs_;
    double nonlinearity_;
    double strayLight_;  // fraction of the mean light scattered onto each lit pixel
    double shotFactor_;
    double readNoise_;
    bool uvLamp_;
    double lampGain_ = 0.0;  // counts per ms per unit of lampShape
    double ledGain_ = 0.0;   // counts per ms at an LED's centre
    double ledB_;
    double ledC_;
    double levelLed_;
};

}  // namespace prismora::sim
