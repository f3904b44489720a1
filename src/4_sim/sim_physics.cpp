#include "4_sim/sim_physics.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace prismora::sim {
namespace {

constexpr double kFourLn2 = 2.772588722239781;  // 4 ln 2: FWHM to Gaussian exponent
constexpr double kLampKelvin = 2900.0;
constexpr double kPlanckC2 = 1.4388e7;  // second radiation constant in nm K
constexpr double kLedFwhmNm = 20.0;

// Integration time and fill level at which the lamp's peak is specified:
// 70 % of the range above the dark offset after 50 ms.
constexpr double kReferenceMs = 50.0;
constexpr double kLampFill = 0.70;
constexpr double kLedFill = 0.60;
constexpr double kHotPixelFactor = 50.0;

// Black-body spectrum of the lamp filament, 1 at 1000 nm.
double planck(double nm) {
    const double x = kPlanckC2 / (nm * kLampKelvin);
    const double at1000 = std::expm1(kPlanckC2 / (1000.0 * kLampKelvin));
    return std::pow(1000.0 / nm, 5.0) * at1000 / std::expm1(x);
}

double gaussianBand(double nm, double center, double fwhm) {
    const double d = nm - center;
    return std::exp(-kFourLn2 * d * d / (fwhm * fwhm));
}

double polynomial(const std::array<double, 4>& c, double x) {
    return c[0] + x * (c[1] + x * (c[2] + x * c[3]));
}

}  // namespace

uint64_t NoiseSource::next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double NoiseSource::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

double NoiseSource::gaussian() {
    if (haveSpare_) {
        haveSpare_ = false;
        return spare_;
    }
    double u = 0.0;
    do {
        u = uniform();
    } while (u <= 0.0);
    const double v = uniform();
    const double r = std::sqrt(-2.0 * std::log(u));
    spare_ = r * std::sin(2.0 * std::numbers::pi * v);
    haveSpare_ = true;
    return r * std::cos(2.0 * std::numbers::pi * v);
}

uint64_t noiseSeed(int id, const char* serial) {
    // FNV-1a over the serial text, mixed with the id.
    uint64_t h = 0xCBF29CE484222325ull;
    if (serial) {
        for (const char* p = serial; *p; ++p) {
            h ^= static_cast<unsigned char>(*p);
            h *= 0x100000001B3ull;
        }
    }
    return h ^ (static_cast<uint64_t>(static_cast<uint32_t>(id)) * 0x9E3779B97F4A7C15ull);
}

double Sample::absorbance(double nm) const {
    if (!present()) return 0.0;
    return peakAbsorbance * gaussianBand(nm, centerNm, fwhmNm);
}

double Sample::transmittance(double nm) const { return std::pow(10.0, -absorbance(nm)); }

Detector::Detector(const SimModel& model)
    : fullScale_(model.fullScale),
      darkOffset_(model.darkOffset),
      darkCurrentPerMs_(model.darkCurrentPerMs),
      nonlinearity_(model.nonlinearity),
      strayLight_(model.strayLight),
      shotFactor_(model.fullScale / 40000.0),
      readNoise_(std::max(0.3, model.fullScale * 0.0002)),
      uvLamp_(model.uvLamp),
      ledB_(model.ledB),
      ledC_(model.ledC),
      levelLed_(model.levelLed) {
    double lo = 0.0;
    double hi = 0.0;
    if (model.hid()) {
        lo = model.wavelengthMin;
        hi = model.tableEnd;
    } else {
        lo = polynomial(model.coefficients, model.maskedLast + 1);
        hi = polynomial(model.coefficients, model.activeLast);
    }
    double peak = 0.0;
    for (double nm = std::max(lo, 150.0); nm <= hi; nm += 1.0) peak = std::max(peak, lampShape(nm));
    const double range = fullScale_ - darkOffset_;
    lampGain_ = peak > 0.0 ? kLampFill * range / (kReferenceMs * peak) : 0.0;
    ledGain_ = kLedFill * range / kReferenceMs;
}

double Detector::lampShape(double nm) const {
    if (!(nm > 100.0) || !(nm < 3000.0)) return 0.0;
    // Silicon detector behind its grating; the UV models are UV-enhanced.
    const double center = uvLamp_ ? 500.0 : 600.0;
    const double width = uvLamp_ ? 250.0 : 180.0;
    const double z = (nm - center) / width;
    const double response = std::exp(-0.5 * z * z);
    double source = planck(nm);
    if (uvLamp_ && nm > 185.0) source += 0.4 * std::exp(-(nm - 200.0) / 80.0);
    return source * response;
}

double Detector::lightPerMs(double nm, const LightState& light, const Sample& sample) const {
    double perMs = 0.0;
    if (light.lamp) perMs += lampGain_ * lampShape(nm);
    if (light.ledB && ledB_ > 0.0) perMs += ledGain_ * gaussianBand(nm, ledB_, kLedFwhmNm);
    if (light.ledC && ledC_ > 0.0) perMs += ledGain_ * gaussianBand(nm, ledC_, kLedFwhmNm);
    if (light.levelLedFraction > 0.0 && levelLed_ > 0.0)
        perMs += light.levelLedFraction * ledGain_ * gaussianBand(nm, levelLed_, kLedFwhmNm);
    return perMs * sample.transmittance(nm);
}

double Detector::expectedCounts(const PixelMap& map, size_t pixel, double integrationMs,
                                const LightState& light, bool shutterClosed,
                                const Sample& sample) const {
    const PixelKind kind = map.kinds[pixel];
    if (kind == PixelKind::Junk) return 0.3 * darkOffset_;
    const bool hot = pixel < map.hot.size() && map.hot[pixel];
    double counts =
        darkOffset_ + darkCurrentPerMs_ * integrationMs * (hot ? kHotPixelFactor : 1.0);
    if (kind == PixelKind::Active && !shutterClosed)
        counts += lightPerMs(map.wavelengths[pixel], light, sample) * integrationMs;
    return counts;
}

void Detector::render(const PixelMap& map, double integrationMs, const LightState& light,
                      bool shutterClosed, const Sample& sample, NoiseSource& noise,
                      std::vector<uint16_t>& counts) const {
    const size_t n = map.wavelengths.size();
    counts.assign(n, 0);
    // Expected and unlit counts of each pixel; the bench scatters a fraction
    // of the mean light signal onto every pixel that sees light.
    std::vector<double> expected(n, 0.0);
    std::vector<double> unlit(n, 0.0);
    double lightSum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        expected[i] = expectedCounts(map, i, integrationMs, light, shutterClosed, sample);
        unlit[i] = expectedCounts(map, i, integrationMs, light, true, sample);
        lightSum += expected[i] - unlit[i];
    }
    const double scattered = n > 0 ? strayLight_ * lightSum / static_cast<double>(n) : 0.0;
    const double readVariance = readNoise_ * readNoise_;
    for (size_t i = 0; i < n; ++i) {
        double mean = expected[i];
        const bool lit = map.kinds[i] == PixelKind::Active && !shutterClosed;
        if (nonlinearity_ > 0.0 || (lit && scattered > 0.0)) {
            // The response bends the light part only: an unlit pixel, the
            // dark level a host takes off, reads as it would.
            double s = std::max(0.0, mean - unlit[i]) + (lit ? scattered : 0.0);
            if (nonlinearity_ > 0.0) s /= 1.0 + nonlinearity_ * s / fullScale_;
            mean = unlit[i] + s;
        }
        const double above = std::max(0.0, mean - darkOffset_);
        const double sigma = std::sqrt(shotFactor_ * above + readVariance);
        const double value = std::round(mean + sigma * noise.gaussian());
        counts[i] = static_cast<uint16_t>(std::clamp(value, 0.0, static_cast<double>(fullScale_)));
    }
}

}  // namespace prismora::sim
