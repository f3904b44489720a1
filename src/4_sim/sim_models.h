// The simulated models: one per row of the model table, each pointing at
// its row (USB ids, name, report length, resolutions, pipes come from
// there) and adding what only a simulation needs: the detector's physics,
// the optical layout, the light sources and the wire details of the
// instrument's answers.
#pragma once

#include "2_device/model_tables.h"

#include <array>
#include <cstdint>

namespace prismora::sim {

// How an Ocean Optics instrument lays out its spectrum transfer.
enum class OceanLayout {
    None,          // not an Ocean Optics instrument
    SplitBlocks,   // 64-pixel blocks: 64 low bytes, then 64 high bytes
    LittleEndian,  // one little-endian 16-bit word per pixel
};

struct SimModel {
    const DeviceModel* row = nullptr;  // the model table's row of this model
    const char* serialPrefix = "";     // default serial text (Ocean) before the number

    // --- detector ---------------------------------------------------------
    int fullScale = 0;               // highest count a pixel can report
    double darkOffset = 0.0;         // counts of an unlit pixel at zero integration time
    double darkCurrentPerMs = 0.0;   // counts added per ms of integration, unlit

    // --- maker's HID instruments -----------------------------------------
    int rawPixels = 0;               // pixels per high-resolution spectrum (256 or 1792)
    int maskedPixels = 0;            // optically dark pixels at the start (high resolution)
    double wavelengthMin = 0.0;      // first usable wavelength, nm
    int wavelengthMax = 0;           // upper limit in the information reply, nm
    double tableEnd = 0.0;           // wavelength of the last raw pixel, nm
    double ledB = 0.0;               // LED B centre in nm (0 = no LED B)
    double ledC = 0.0;               // LED C centre in nm (0 = no LED C)
    double levelLed = 0.0;           // centre of the dimmable LED (0 = none)
    bool lampTimer = false;          // command 0x45 is the lamp power-off timer

    // --- Ocean Optics instruments ----------------------------------------
    OceanLayout layout = OceanLayout::None;
    bool integrationMicroseconds = false;
    bool highSpeedCapable = false;   // high-speed link available (default high)
    bool hotPixelList = false;       // answers the hot-pixel commands
    int oceanPixels = 0;             // pixels per spectrum transfer
    int junkPixels = 0;              // leading pixels with no valid data
    int maskedFirst = 0;             // optically dark pixels maskedFirst..maskedLast
    int maskedLast = 0;
    int activeLast = 0;              // last pixel that sees light (later ones are dummies)
    std::array<double, 4> coefficients{};  // wavelength polynomial c0..c3
    // Detector nonlinearity: a light signal s (counts above the dark) reads
    // s / (1 + nonlinearity * s / fullScale), so many per cent low at full
    // scale; the instrument's slots 6..14 hold the polynomial undoing it.
    double nonlinearity = 0.0;
    // Stray light: the bench scatters this fraction of the mean light signal
    // per pixel of the transfer (pixels that see none count zero) onto every
    // pixel that sees light, ahead of the detector's response; slot 5 holds
    // the fraction.
    double strayLight = 0.0;

    bool uvLamp = false;             // the lamp has a deuterium (UV) part

    bool hid() const { return row->kind == InstrumentKind::MakerHid; }
    // Answers the 896-pixel (low-resolution) commands.
    bool lowResolution() const { return row->lowResolution.has_value(); }
    int reportLength() const { return static_cast<int>(row->hidReportLength); }
};

// Every simulated model, in the model table's order.
std::span<const SimModel> models();

// The model of a vendor/product pair, or null for an unknown model.
const SimModel* findModel(uint16_t vendorId, uint16_t productId);

}  // namespace prismora::sim
