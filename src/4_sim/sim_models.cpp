#include "4_sim/sim_models.h"

namespace prismora::sim {
namespace {

constexpr std::array<double, 4> kNoCoefficients{0.0, 0.0, 0.0, 0.0};

// A maker's HID instrument: 16-bit detector unless stated otherwise.
constexpr SimModel hidModel(uint16_t productId, const char* name, int reportLength,
                            double wavelengthMin, int wavelengthMax, double ledB, double ledC,
                            double levelLed, bool lampTimer, bool uvLamp) {
    return SimModel{
        kMakerVendor, productId, Protocol::Hid, name, "",
        65535, 1800.0, 3.0,
        reportLength, 1792, 48, true, wavelengthMin, wavelengthMax, wavelengthMax + 50.0,
        ledB, ledC, levelLed, lampTimer,
        0, OceanLayout::None, false, 0, 0, 0, 0, false, false, 0, 0, 0, 0, 0, kNoCoefficients,
        uvLamp,
    };
}

constexpr SimModel oceanModel(uint16_t productId, const char* name, const char* serialPrefix,
                              int family, int fullScale, double darkOffset,
                              double darkCurrentPerMs, bool secondEndpoint, bool hotPixels,
                              int pixels, int junk, int maskedLast, int activeLast,
                              std::array<double, 4> coefficients, bool uvLamp) {
    const bool splitBlocks = family == 1;
    return SimModel{
        kOceanVendor, productId, Protocol::Ocean, name, serialPrefix,
        fullScale, darkOffset, darkCurrentPerMs,
        0, 0, 0, false, 0.0, 0, 0.0, 0.0, 0.0, 0.0, false,
        family, splitBlocks ? OceanLayout::SplitBlocks : OceanLayout::LittleEndian,
        !splitBlocks,
        static_cast<uint8_t>(secondEndpoint ? 0x01 : 0x02),
        static_cast<uint8_t>(secondEndpoint ? 0x81 : 0x87),
        0x82,
        static_cast<uint8_t>(secondEndpoint ? 0x86 : 0x00),
        secondEndpoint, hotPixels, pixels, junk, junk, maskedLast, activeLast, coefficients,
        uvLamp,
    };
}

constexpr SimModel kModels[] = {
    // Product id 6: 256 pixels, 10-bit counts, 9-byte reports, one resolution.
    SimModel{
        kMakerVendor, 6, Protocol::Hid, "Prismora", "",
        1023, 40.0, 0.05,
        9, 256, 16, false, 400.0, 725, 775.0, 0.0, 0.0, 0.0, false,
        0, OceanLayout::None, false, 0, 0, 0, 0, false, false, 0, 0, 0, 0, 0, kNoCoefficients,
        false,
    },
    hidModel(9, "Prismora Plus", 65, 380.0, 900, 405.0, 500.0, 0.0, false, false),
    hidModel(10, "UV Spec", 65, 220.0, 850, 0.0, 0.0, 0.0, false, true),
    hidModel(13, "Emissions Spec", 65, 350.0, 900, 0.0, 0.0, 0.0, false, false),
    hidModel(15, "Fluorometer", 65, 220.0, 850, 0.0, 0.0, 375.0, false, true),
    hidModel(17, "Navrel Prismora Plus", 65, 380.0, 950, 405.0, 500.0, 0.0, true, false),
    hidModel(26, "Navrel Visible Spectrometer", 9, 380.0, 950, 0.0, 0.0, 0.0, true, false),

    oceanModel(0x1002, "USB2000", "USB2E", 1, 4095, 90.0, 0.2, false, false, 2048, 2, 24, 2047,
               {339.5, 0.3706, -1.6e-5, -2.0e-10}, false),
    oceanModel(0x1012, "HR4000", "HR4C", 2, 65535, 1500.0, 2.0, true, false, 3840, 6, 20, 3668,
               {199.5, 0.27, -1.4e-5, -1.0e-10}, true),
    oceanModel(0x1014, "USB650", "RED", 1, 4095, 90.0, 0.2, false, true, 2048, 2, 24, 2047,
               {340.0, 0.335, -2.0e-6, 0.0}, false),
    oceanModel(0x101E, "USB2000+", "USB2+F", 0, 65535, 1500.0, 2.0, true, false, 2048, 2, 24,
               2047, {340.1, 0.3712, -1.62e-5, -1.9e-10}, false),
    oceanModel(0x1022, "USB4000", "USB4F", 2, 65535, 1500.0, 2.0, true, false, 3840, 6, 20, 3668,
               {344.0, 0.2211, -1.5e-5, -1.2e-10}, false),
    oceanModel(0x1024, "USB325", "USB3B", 1, 4095, 90.0, 0.2, false, true, 2048, 2, 24, 2047,
               {339.0, 0.34, -3.0e-6, 0.0}, false),
};

}  // namespace

const SimModel* findModel(uint16_t vendorId, uint16_t productId) {
    for (const SimModel& model : kModels) {
        if (model.vendorId == vendorId && model.productId == productId) return &model;
    }
    return nullptr;
}

}  // namespace prismora::sim
