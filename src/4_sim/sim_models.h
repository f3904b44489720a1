// The simulated models: one row per instrument the simulator can plug in,
// with everything the device side needs to answer like the real thing
// (report sizes, endpoints, pixel geometry, light sources, detector).
#pragma once

#include <array>
#include <cstdint>

namespace prismora::sim {

inline constexpr uint16_t kMakerVendor = 0x1C6B;
inline constexpr uint16_t kOceanVendor = 0x2457;

enum class Protocol { Hid, Ocean };

// How an Ocean Optics instrument lays out its spectrum transfer.
enum class OceanLayout {
    None,          // not an Ocean Optics instrument
    SplitBlocks,   // 64-pixel blocks: 64 low bytes, then 64 high bytes
    LittleEndian,  // one little-endian 16-bit word per pixel
};

struct SimModel {
    uint16_t vendorId;
    uint16_t productId;
    Protocol protocol;
    const char* name;          // model name (descriptor product text for Ocean)
    const char* serialPrefix;  // default serial text (Ocean) before the number

    // --- detector ---------------------------------------------------------
    int fullScale;             // highest count a pixel can report
    double darkOffset;         // counts of an unlit pixel at zero integration time
    double darkCurrentPerMs;   // counts added per ms of integration, unlit

    // --- maker's HID instruments -----------------------------------------
    int reportLength;          // 9 or 65 bytes including the report id
    int rawPixels;             // pixels per high-resolution spectrum (256 or 1792)
    int maskedPixels;          // optically dark pixels at the start (high resolution)
    bool lowResolution;        // answers the 896-pixel commands
    double wavelengthMin;      // first usable wavelength, nm
    int wavelengthMax;         // upper limit in the information reply, nm
    double tableEnd;           // wavelength of the last raw pixel, nm
    double ledB;               // LED B centre in nm (0 = no LED B)
    double ledC;               // LED C centre in nm (0 = no LED C)
    double levelLed;           // centre of the dimmable LED (0 = none)
    bool lampTimer;            // command 0x45 is the lamp power-off timer

    // --- Ocean Optics instruments ----------------------------------------
    int oceanFamily;           // 1 (ms integration), 2 (us integration), 0 (USB2000+)
    OceanLayout layout;
    bool integrationMicroseconds;
    uint8_t commandEndpoint;
    uint8_t replyEndpoint;
    uint8_t spectrumEndpoint;
    uint8_t spectrumEndpoint2;  // 0 = none
    bool highSpeedCapable;      // high-speed link available (default high)
    bool hotPixelList;          // answers the hot-pixel commands
    int oceanPixels;            // pixels per spectrum transfer
    int junkPixels;             // leading pixels with no valid data
    int maskedFirst;            // optically dark pixels maskedFirst..maskedLast
    int maskedLast;
    int activeLast;             // last pixel that sees light (later ones are dummies)
    std::array<double, 4> coefficients;  // wavelength polynomial c0..c3

    bool uvLamp;                // the lamp has a deuterium (UV) part
};

// The row of a vendor/product pair, or null for an unknown model.
const SimModel* findModel(uint16_t vendorId, uint16_t productId);

}  // namespace prismora::sim
