#include "4_sim/sim_models.h"

namespace prismora::sim {
namespace {

// The table's row of a model; a model the table lacks does not compile.
// (Indexing the table itself, not a pointer to a row: the sanitizers' null
// checks are no constant expressions.)
consteval const DeviceModel* rowOf(uint16_t vendorId, uint16_t productId) {
    for (size_t i = 0; i < std::size(kDeviceModels); ++i) {
        if (kDeviceModels[i].vendorId == vendorId && kDeviceModels[i].productId == productId)
            return &kDeviceModels[i];
    }
    throw "a simulated model needs its row in the model table";
}

// The maker's 16-bit models share the detector and the dark pixels.
constexpr double kHidDarkOffset = 1800.0;
constexpr double kHidDarkCurrentPerMs = 3.0;
constexpr int kHidMaskedPixels = 48;

// Ocean Optics detectors: 12-bit (USB2000 group) and 16-bit.
constexpr SimModel oceanSmall(const DeviceModel* row, const char* serialPrefix, bool hotPixels,
                              std::array<double, 4> coefficients, double nonlinearity,
                              double strayLight) {
    return SimModel{
        .row = row, .serialPrefix = serialPrefix,
        .fullScale = 4095, .darkOffset = 90.0, .darkCurrentPerMs = 0.2,
        .layout = OceanLayout::SplitBlocks, .integrationMicroseconds = false,
        .highSpeedCapable = false, .hotPixelList = hotPixels,
        .oceanPixels = 2048, .junkPixels = 2, .maskedFirst = 2, .maskedLast = 24, .activeLast = 2047,
        .coefficients = coefficients, .nonlinearity = nonlinearity, .strayLight = strayLight,
    };
}

constexpr SimModel kModels[] = {
    {
        // 256 pixels, 10-bit counts, one resolution.
        .row = rowOf(kMakerVendorId, 6),
        .fullScale = 1023, .darkOffset = 40.0, .darkCurrentPerMs = 0.05,
        .rawPixels = 256, .maskedPixels = 16, .wavelengthMin = 400.0, .wavelengthMax = 725,
        .tableEnd = 775.0,
    },
    {
        .row = rowOf(kMakerVendorId, 9),
        .fullScale = 65535, .darkOffset = kHidDarkOffset, .darkCurrentPerMs = kHidDarkCurrentPerMs,
        .rawPixels = 1792, .maskedPixels = kHidMaskedPixels, .wavelengthMin = 380.0,
        .wavelengthMax = 900, .tableEnd = 950.0, .ledB = 405.0, .ledC = 500.0,
    },
    {
        .row = rowOf(kMakerVendorId, 10),
        .fullScale = 65535, .darkOffset = kHidDarkOffset, .darkCurrentPerMs = kHidDarkCurrentPerMs,
        .rawPixels = 1792, .maskedPixels = kHidMaskedPixels, .wavelengthMin = 220.0,
        .wavelengthMax = 850, .tableEnd = 900.0,
        .uvLamp = true,
    },
    {
        .row = rowOf(kMakerVendorId, 13),
        .fullScale = 65535, .darkOffset = kHidDarkOffset, .darkCurrentPerMs = kHidDarkCurrentPerMs,
        .rawPixels = 1792, .maskedPixels = kHidMaskedPixels, .wavelengthMin = 350.0,
        .wavelengthMax = 900, .tableEnd = 950.0,
    },
    {
        .row = rowOf(kMakerVendorId, 15),
        .fullScale = 65535, .darkOffset = kHidDarkOffset, .darkCurrentPerMs = kHidDarkCurrentPerMs,
        .rawPixels = 1792, .maskedPixels = kHidMaskedPixels, .wavelengthMin = 220.0,
        .wavelengthMax = 850, .tableEnd = 900.0, .levelLed = 375.0,
        .uvLamp = true,
    },
    {
        .row = rowOf(kMakerVendorId, 17),
        .fullScale = 65535, .darkOffset = kHidDarkOffset, .darkCurrentPerMs = kHidDarkCurrentPerMs,
        .rawPixels = 1792, .maskedPixels = kHidMaskedPixels, .wavelengthMin = 380.0,
        .wavelengthMax = 950, .tableEnd = 1000.0, .ledB = 405.0, .ledC = 500.0, .lampTimer = true,
    },
    {
        .row = rowOf(kMakerVendorId, 26),
        .fullScale = 65535, .darkOffset = kHidDarkOffset, .darkCurrentPerMs = kHidDarkCurrentPerMs,
        .rawPixels = 1792, .maskedPixels = kHidMaskedPixels, .wavelengthMin = 380.0,
        .wavelengthMax = 950, .tableEnd = 1000.0, .lampTimer = true,
    },
    oceanSmall(rowOf(kOceanVendorId, 0x1002), "USB2E", false, {339.5, 0.3706, -1.6e-5, -2.0e-10},
               0.035, 0.0008),
    {
        .row = rowOf(kOceanVendorId, 0x1012), .serialPrefix = "HR4C",
        .fullScale = 65535, .darkOffset = 1500.0, .darkCurrentPerMs = 2.0,
        .layout = OceanLayout::LittleEndian, .integrationMicroseconds = true,
        .highSpeedCapable = true,
        .oceanPixels = 3840, .junkPixels = 6, .maskedFirst = 6, .maskedLast = 20, .activeLast = 3668,
        .coefficients = {199.5, 0.27, -1.4e-5, -1.0e-10}, .nonlinearity = 0.03,
        .strayLight = 0.0005,
        .uvLamp = true,
    },
    oceanSmall(rowOf(kOceanVendorId, 0x1014), "RED", true, {340.0, 0.335, -2.0e-6, 0.0}, 0.04,
               0.001),
    {
        .row = rowOf(kOceanVendorId, 0x101E), .serialPrefix = "USB2+F",
        .fullScale = 65535, .darkOffset = 1500.0, .darkCurrentPerMs = 2.0,
        .layout = OceanLayout::LittleEndian, .integrationMicroseconds = true,
        .highSpeedCapable = true,
        .oceanPixels = 2048, .junkPixels = 2, .maskedFirst = 2, .maskedLast = 24, .activeLast = 2047,
        .coefficients = {340.1, 0.3712, -1.62e-5, -1.9e-10}, .nonlinearity = 0.025,
        .strayLight = 0.0007,
    },
    {
        .row = rowOf(kOceanVendorId, 0x1022), .serialPrefix = "USB4F",
        .fullScale = 65535, .darkOffset = 1500.0, .darkCurrentPerMs = 2.0,
        .layout = OceanLayout::LittleEndian, .integrationMicroseconds = true,
        .highSpeedCapable = true,
        .oceanPixels = 3840, .junkPixels = 6, .maskedFirst = 6, .maskedLast = 20, .activeLast = 3668,
        .coefficients = {344.0, 0.2211, -1.5e-5, -1.2e-10}, .nonlinearity = 0.03,
        .strayLight = 0.0004,
    },
    oceanSmall(rowOf(kOceanVendorId, 0x1024), "USB3B", true, {339.0, 0.34, -3.0e-6, 0.0}, 0.045,
               0.0006),
};

}  // namespace

std::span<const SimModel> models() { return kModels; }

const SimModel* findModel(uint16_t vendorId, uint16_t productId) {
    for (const SimModel& model : kModels) {
        if (model.row->vendorId == vendorId && model.row->productId == productId) return &model;
    }
    return nullptr;
}

}  // namespace prismora::sim
