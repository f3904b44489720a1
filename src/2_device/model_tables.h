// The model table: one row per instrument the library serves, with
// everything the layers know of it (USB ids, family, names, pixel layout,
// limits and defaults, detector full scale, report length, pipes, dark-pixel
// window, channels), and the operations that read it.  Adding a model is
// adding its row to kDeviceModels (and its simulated physics to
// 4_sim/sim_models.cpp).
#pragma once

#include "2_device/device_record.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace prismora {

// Small integer that most device code switches on: 0 none; 1 and 2 the two
// Ocean Optics groups; 3..9 the maker's models (product ids 6, 9, 10, 13,
// 15, 17, 26).  The values are part of the design; code compares ranges of
// them (3..9 the maker's, 4..9 its 16-bit models).
enum SpecDeviceFamily : int {
    kFamilyNone = 0,
    kFamilyOceanUsb2000 = 1,  // USB2000, USB650, USB325: 12-bit, ms integration
    kFamilyOceanUsb4000 = 2,  // HR4000, USB4000: 16-bit, us integration
    kFamilyPrismora = 3,
    kFamilyPrismoraPlus = 4,
    kFamilyUvSpec = 5,
    kFamilyEmissionsSpec = 6,
    kFamilyFluorometer = 7,
    kFamilyNavrelPrismoraPlus = 8,
    kFamilyNavrelVisible = 9,
};

enum class InstrumentKind : uint8_t {
    MakerHid,     // the maker's report protocol over HID
    OceanOptics,  // the Ocean Optics command set over bulk pipes
};

// HID report lengths including the report id byte.
inline constexpr size_t kHidShortReportLength = 9;
inline constexpr size_t kHidLongReportLength = 65;

// LED wavelength lists (nm) of the models that have LEDs.
inline constexpr double kLedListA[] = {405.0, 500.0};
inline constexpr double kLedListB[] = {280.0, 350.0, 375.0, 400.0, 450.0, 500.0, 525.0};

// Measurement channels a model offers, as SpecMW_GetChannelsSupported lists them.
inline constexpr int kChannelsWithLed[] = {1, 2, 3, 4, 0};
inline constexpr int kChannelsEmission[] = {3, 0};
inline constexpr int kChannelsBasic[] = {1, 2, 3, 0};

// HID command bytes that read a light spectrum, a dark spectrum and the
// wavelength array at one readout resolution.
struct SpectrumCommands {
    uint8_t light = 0;
    uint8_t dark = 0;
    uint8_t wavelengths = 0;
};

// A readout resolution of a maker's instrument.
struct Resolution {
    int32_t rawPixelCount = 0;
    SpectrumCommands commands{};
};

// Ocean Optics pipe addresses (the OOModelEntry columns discovery copies).
struct OceanPipes {
    uint8_t command = 0;    // OUT
    uint8_t reply = 0;      // IN
    uint8_t spectrum = 0;   // IN
    uint8_t spectrum2 = 0;  // IN; 0 = none
};

// Ocean Optics: the value command 0x0A carries (16-bit in both families)
// for each trigger mode, in SPEC_TRIGGER_* order; none for a model whose
// trigger command is not known.
struct OceanTriggerCodes {
    bool known = false;
    std::array<uint16_t, 4> values{};
};

// Raw pixels first .. first + count - 1.
struct PixelWindow {
    int32_t first = 0;
    int32_t count = 0;
};

struct SampleTimeLimits {
    int32_t min = 0;  // us
    int32_t max = 0;  // us
};

// Lower and upper end (nm) of the usable range, the collection window and
// the reported limits, which every model sets alike.
struct WavelengthRange {
    double min = 0.0;
    double max = 0.0;
};

struct ScanLimits {
    int32_t min = 0;
    int32_t max = 0;
    int32_t defaultValue = 0;  // also the current value
};

// Values written into a record on top of its reset values.  An empty field
// leaves the record's value as it is.
struct ModelDefaults {
    std::optional<int32_t> maxIntensity{};
    std::optional<SampleTimeLimits> sampleTimes{};
    std::optional<int32_t> sampleTimeSearchSpan{};
    std::optional<std::array<int32_t, 3>> modelParams{};  // nModelParam1..3
    std::optional<int32_t> darkPixelCount{};
    std::optional<int32_t> darkPixelThreshold{};
    std::optional<WavelengthRange> wavelengths{};
    std::optional<double> ledWavelength{};     // default and current LED wavelength
    std::span<const double> ledWavelengths{};  // empty: the list is left as it is
    std::optional<int32_t> ledIntensity{};
    std::optional<int32_t> lampPowerOffTime{};
    std::optional<ScanLimits> scansToAverage{};
    bool ledChannelTime = false;  // channel 4 starts at nDefaultLedSampleTime
};

struct DeviceModel {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    SpecDeviceFamily family = kFamilyNone;
    InstrumentKind kind = InstrumentKind::MakerHid;
    const char* model = "";        // the model's own name ("Prismora Plus", "HR4000")
    const char* displayName = "";  // the library's name for it (szDeviceName); "" = none

    // --- pixel layout --------------------------------------------------
    // Pixels per spectrum transfer: the maker's default (high) resolution,
    // or the Ocean Optics transfer (0: no known layout).
    int32_t rawPixelCount = 0;
    // Ocean Optics: the pixels reported to the host.  The maker's models
    // report their raw count.
    int32_t usablePixelCount = 0;
    SpectrumCommands commands{};                // maker's: at the default resolution
    std::optional<Resolution> lowResolution{};  // maker's: with the high-resolution flag clear
    // Ocean Optics: the raw pixels averaged for the dark level.  The maker's
    // window is found in the wavelength table (nDarkPixelStart, nDarkPixelCount).
    PixelWindow darkWindow{};
    // Ocean Optics: spectra are rebinned onto a wavelength grid of this step
    // (nm), one point per usable pixel; 0 = one wavelength per raw pixel.
    double wavelengthGridStep = 0.0;
    bool hotPixelList = false;  // Ocean Optics: the instrument keeps a hot-pixel list

    // Highest count the detector's converter reaches (not nMaxIntensity,
    // the target the sample-time search works towards).
    int32_t detectorFullScale = 0;
    size_t hidReportLength = 0;  // maker's: bytes per report including the id
    OceanPipes pipes{};            // Ocean Optics
    OceanTriggerCodes trigger{};   // Ocean Optics
    std::span<const int> channels{};

    ModelDefaults defaults{};
};

inline constexpr SpectrumCommands kHighResolutionCommands{.light = 0x40, .dark = 0xA0, .wavelengths = 0x02};
inline constexpr Resolution kLowResolution{
    .rawPixelCount = 896, .commands = {.light = 0x36, .dark = 0xA6, .wavelengths = 0x05}};
inline constexpr SampleTimeLimits kMaker16BitSampleTimes{.min = 15000, .max = 1000000};
inline constexpr SampleTimeLimits kOceanSampleTimes{.min = 5000, .max = 1000000};
inline constexpr OceanPipes kOceanPipesOneSpectrumPipe{.command = 0x02, .reply = 0x87, .spectrum = 0x82};
inline constexpr OceanPipes kOceanPipesTwoSpectrumPipes{
    .command = 0x01, .reply = 0x81, .spectrum = 0x82, .spectrum2 = 0x86};
// Normal, software, external synchronisation, external edge.
inline constexpr OceanTriggerCodes kOceanTriggerCodes{.known = true, .values = {0, 1, 2, 3}};
// The USB4000 numbers its modes differently (2 is a level trigger, not used).
inline constexpr OceanTriggerCodes kOceanUsb4000TriggerCodes{.known = true, .values = {0, 1, 3, 4}};
inline constexpr PixelWindow kOceanDarkWindow{.first = 3, .count = 22};           // pixels 3..24
inline constexpr PixelWindow kOceanUsb4000DarkWindow{.first = 6, .count = 13};    // pixels 6..18

inline constexpr DeviceModel kDeviceModels[] = {
    {
        .vendorId = kMakerVendorId, .productId = 6, .family = kFamilyPrismora,
        .kind = InstrumentKind::MakerHid, .model = "Prismora", .displayName = "Olvanth Prismora",
        .rawPixelCount = 256,
        .commands = {.light = 0x40, .dark = 0x40, .wavelengths = 0x02},
        .detectorFullScale = 1023, .hidReportLength = kHidShortReportLength,
        .channels = kChannelsBasic,
        .defaults = {
            .maxIntensity = 1023, .sampleTimes = SampleTimeLimits{.min = 10000, .max = 100000},
            .sampleTimeSearchSpan = 200000, .modelParams = std::array<int32_t, 3>{90, 20, 0},
            .darkPixelCount = 10, .darkPixelThreshold = 80,
            .wavelengths = WavelengthRange{.min = 400.0, .max = 725.0},
        },
    },
    {
        .vendorId = kMakerVendorId, .productId = 9, .family = kFamilyPrismoraPlus,
        .kind = InstrumentKind::MakerHid, .model = "Prismora Plus", .displayName = "Olvanth Prismora Plus",
        .rawPixelCount = 1792, .commands = kHighResolutionCommands, .lowResolution = kLowResolution,
        .detectorFullScale = 65535, .hidReportLength = kHidLongReportLength,
        .channels = kChannelsWithLed,
        .defaults = {
            .maxIntensity = 65535, .sampleTimes = kMaker16BitSampleTimes,
            .modelParams = std::array<int32_t, 3>{90, 20, 0},
            .darkPixelCount = 20, .darkPixelThreshold = 80,
            .wavelengths = WavelengthRange{.min = 380.0, .max = 900.0},
            .ledWavelength = 500.0, .ledWavelengths = kLedListA, .ledChannelTime = true,
        },
    },
    {
        .vendorId = kMakerVendorId, .productId = 10, .family = kFamilyUvSpec,
        .kind = InstrumentKind::MakerHid, .model = "UV Spec", .displayName = "Olvanth UV Spec",
        .rawPixelCount = 1792, .commands = kHighResolutionCommands, .lowResolution = kLowResolution,
        .detectorFullScale = 65535, .hidReportLength = kHidLongReportLength,
        .channels = kChannelsBasic,
        .defaults = {
            .maxIntensity = 65535, .sampleTimes = kMaker16BitSampleTimes,
            .modelParams = std::array<int32_t, 3>{200, 0, 0},
            .darkPixelCount = 20, .darkPixelThreshold = 80,
            .wavelengths = WavelengthRange{.min = 220.0, .max = 850.0},
            .ledChannelTime = true,
        },
    },
    {
        .vendorId = kMakerVendorId, .productId = 13, .family = kFamilyEmissionsSpec,
        .kind = InstrumentKind::MakerHid, .model = "Emissions Spec", .displayName = "Olvanth Emissions Spec",
        .rawPixelCount = 1792, .commands = kHighResolutionCommands, .lowResolution = kLowResolution,
        .detectorFullScale = 65535, .hidReportLength = kHidLongReportLength,
        .channels = kChannelsEmission,
        .defaults = {
            .maxIntensity = 65535, .sampleTimes = kMaker16BitSampleTimes,
            .darkPixelCount = 20, .darkPixelThreshold = 80,
            .wavelengths = WavelengthRange{.min = 350.0, .max = 900.0},
            .scansToAverage = ScanLimits{.min = 1, .max = 10, .defaultValue = 2},
            .ledChannelTime = true,
        },
    },
    {
        .vendorId = kMakerVendorId, .productId = 15, .family = kFamilyFluorometer,
        .kind = InstrumentKind::MakerHid, .model = "Fluorometer", .displayName = "Olvanth Fluorometer",
        .rawPixelCount = 1792, .commands = kHighResolutionCommands, .lowResolution = kLowResolution,
        .detectorFullScale = 65535, .hidReportLength = kHidLongReportLength,
        .channels = kChannelsWithLed,
        .defaults = {
            .maxIntensity = 65535, .sampleTimes = kMaker16BitSampleTimes,
            .modelParams = std::array<int32_t, 3>{200, 0, 0},
            .darkPixelCount = 20, .darkPixelThreshold = 80,
            .wavelengths = WavelengthRange{.min = 220.0, .max = 850.0},
            .ledWavelength = 375.0, .ledWavelengths = kLedListB, .ledIntensity = 50,
            .ledChannelTime = true,
        },
    },
    {
        .vendorId = kMakerVendorId, .productId = 17, .family = kFamilyNavrelPrismoraPlus,
        .kind = InstrumentKind::MakerHid, .model = "Navrel Prismora Plus",
        .displayName = "Olvanth Navrel Prismora Plus",
        .rawPixelCount = 1792, .commands = kHighResolutionCommands, .lowResolution = kLowResolution,
        .detectorFullScale = 65535, .hidReportLength = kHidLongReportLength,
        .channels = kChannelsWithLed,
        .defaults = {
            .maxIntensity = 65535, .sampleTimes = kMaker16BitSampleTimes,
            .modelParams = std::array<int32_t, 3>{90, 20, 15},
            .darkPixelCount = 20, .darkPixelThreshold = 80,
            .wavelengths = WavelengthRange{.min = 380.0, .max = 950.0},
            .ledWavelength = 500.0, .ledWavelengths = kLedListA, .lampPowerOffTime = 120,
            .ledChannelTime = true,
        },
    },
    {
        .vendorId = kMakerVendorId, .productId = 26, .family = kFamilyNavrelVisible,
        .kind = InstrumentKind::MakerHid, .model = "Navrel Visible Spectrometer",
        .displayName = "Olvanth Navrel Visible Spectrometer",
        .rawPixelCount = 1792, .commands = kHighResolutionCommands, .lowResolution = kLowResolution,
        .detectorFullScale = 65535, .hidReportLength = kHidShortReportLength,
        .channels = kChannelsBasic,
        .defaults = {
            .maxIntensity = 65535, .sampleTimes = kMaker16BitSampleTimes,
            .modelParams = std::array<int32_t, 3>{90, 20, 15},
            .darkPixelCount = 20, .darkPixelThreshold = 80,
            .wavelengths = WavelengthRange{.min = 380.0, .max = 950.0},
            .ledWavelength = 500.0, .ledWavelengths = kLedListA, .lampPowerOffTime = 120,
            .ledChannelTime = true,
        },
    },
    {
        .vendorId = kOceanVendorId, .productId = 0x1002, .family = kFamilyOceanUsb2000,
        .kind = InstrumentKind::OceanOptics, .model = "USB2000", .displayName = "Ocean Optics USB2000",
        .rawPixelCount = 2048, .usablePixelCount = 2048, .darkWindow = kOceanDarkWindow,
        .detectorFullScale = 4095, .pipes = kOceanPipesOneSpectrumPipe,
        .trigger = kOceanTriggerCodes, .channels = kChannelsBasic,
        .defaults = {.maxIntensity = 4095, .sampleTimes = kOceanSampleTimes},
    },
    {
        .vendorId = kOceanVendorId, .productId = 0x1012, .family = kFamilyOceanUsb4000,
        // The library has always shown the HR4000 under the USB4000's name.
        .kind = InstrumentKind::OceanOptics, .model = "HR4000", .displayName = "Ocean Optics USB4000",
        .rawPixelCount = 3840, .usablePixelCount = 3840, .darkWindow = kOceanUsb4000DarkWindow,
        .detectorFullScale = 65535, .pipes = kOceanPipesTwoSpectrumPipes,
        .trigger = kOceanTriggerCodes, .channels = kChannelsBasic,
        .defaults = {.maxIntensity = 32000, .sampleTimes = kOceanSampleTimes},
    },
    {
        .vendorId = kOceanVendorId, .productId = 0x1014, .family = kFamilyOceanUsb2000,
        .kind = InstrumentKind::OceanOptics, .model = "USB650", .displayName = "Marrowfin",
        .rawPixelCount = 2048, .usablePixelCount = 651, .darkWindow = kOceanDarkWindow,
        .wavelengthGridStep = 1.0, .hotPixelList = true,
        .detectorFullScale = 4095, .pipes = kOceanPipesOneSpectrumPipe,
        .trigger = kOceanTriggerCodes, .channels = kChannelsBasic,
        .defaults = {.maxIntensity = 4095, .sampleTimes = kOceanSampleTimes},
    },
    {
        // Served only as far as its identity: no family, no pixel layout,
        // no display name, no channels.
        .vendorId = kOceanVendorId, .productId = 0x101E, .family = kFamilyNone,
        .kind = InstrumentKind::OceanOptics, .model = "USB2000+",
        .darkWindow = kOceanDarkWindow,
        .detectorFullScale = 65535, .pipes = kOceanPipesTwoSpectrumPipes,
        .defaults = {.sampleTimes = kOceanSampleTimes},
    },
    {
        .vendorId = kOceanVendorId, .productId = 0x1022, .family = kFamilyOceanUsb4000,
        .kind = InstrumentKind::OceanOptics, .model = "USB4000", .displayName = "Ocean Optics USB4000",
        .rawPixelCount = 3840, .usablePixelCount = 3840, .darkWindow = kOceanUsb4000DarkWindow,
        .detectorFullScale = 65535, .pipes = kOceanPipesTwoSpectrumPipes,
        .trigger = kOceanUsb4000TriggerCodes, .channels = kChannelsBasic,
        .defaults = {.maxIntensity = 32000, .sampleTimes = kOceanSampleTimes},
    },
    {
        .vendorId = kOceanVendorId, .productId = 0x1024, .family = kFamilyOceanUsb2000,
        .kind = InstrumentKind::OceanOptics, .model = "USB325", .displayName = "Olvanth Spectrometer",
        .rawPixelCount = 2048, .usablePixelCount = 326, .darkWindow = kOceanDarkWindow,
        .wavelengthGridStep = 2.0, .hotPixelList = true,
        .detectorFullScale = 4095, .pipes = kOceanPipesOneSpectrumPipe,
        .trigger = kOceanTriggerCodes, .channels = kChannelsBasic,
        .defaults = {.maxIntensity = 4095, .sampleTimes = kOceanSampleTimes},
    },
};

// The row of a vendor/product pair, or null.
constexpr const DeviceModel* findModel(uint16_t vendorId, uint16_t productId) {
    for (const DeviceModel& row : kDeviceModels)
        if (row.vendorId == vendorId && row.productId == productId) return &row;
    return nullptr;
}

// The row of a product id of either vendor (the two vendors' product ids
// do not overlap), or null: display names and pixel counts go by the
// product id alone.
constexpr const DeviceModel* findModelByProductId(uint16_t productId) {
    for (const DeviceModel& row : kDeviceModels)
        if (row.productId == productId) return &row;
    return nullptr;
}

// The Ocean Optics row of a product id, or null (discovery takes the pipe
// addresses by product id).
constexpr const DeviceModel* findOceanModel(uint16_t productId) {
    const DeviceModel* row = findModelByProductId(productId);
    return row && row->kind == InstrumentKind::OceanOptics ? row : nullptr;
}

// The maker's product ids in the table's (ascending) order.
inline constexpr auto kMakerProductIds = [] {
    constexpr size_t count = [] {
        size_t n = 0;
        for (const DeviceModel& row : kDeviceModels) n += row.kind == InstrumentKind::MakerHid;
        return n;
    }();
    std::array<uint16_t, count> ids{};
    size_t next = 0;
    for (const DeviceModel& row : kDeviceModels)
        if (row.kind == InstrumentKind::MakerHid) ids[next++] = row.productId;
    return ids;
}();

// The maker's product ids in discovery's search order.
inline constexpr uint16_t kMakerSearchOrder[] = {6, 9, 10, 13, 17, 15, 26};
static_assert(
    [] {
        if (std::size(kMakerSearchOrder) != kMakerProductIds.size()) return false;
        for (uint16_t id : kMakerProductIds) {
            size_t seen = 0;
            for (uint16_t searched : kMakerSearchOrder) seen += searched == id;
            if (seen != 1) return false;
        }
        return true;
    }(),
    "discovery searches every maker's model of the table exactly once");

// LED wavelength lists of the models that have LEDs.
std::span<const double> ledListA();
std::span<const double> ledListB();

// Family of a vendor/product pair (no handle involved).
SpecDeviceFamily deviceFamily(uint16_t vendorId, uint16_t productId);
// SpecMW_GetDeviceFamily: family of the record's model; 0 for a null handle.
SpecDeviceFamily SpecMW_GetDeviceFamily(const SpecDeviceRecord& record, const void* handle);

// Display name of a product id ("" when the product id has none).
const char* displayName(uint16_t productId);
void SpecMW_SetDisplayName(SpecDeviceRecord* record);

// Per-model values of a maker's instrument (vendor 0x1C6B), on top of the
// reset values; reads the high-resolution flag.
void SpecMW_ApplyModelDefaults(SpecDeviceRecord& record);

// Per-model values of an Ocean Optics record, once its product id is known:
// display name, full-scale count and sample-time limits.
void applyOceanModelValues(SpecDeviceRecord& record);

// Pixels the record's instrument transfers per spectrum.
int32_t SpecMW_GetRawPixelCount(const SpecDeviceRecord& record);
// Usable pixel count of the record, derived once from the product id when
// still 0.  Writes -1 first; -1 for a null handle.
int SpecMW_GetNumberOfPixels(SpecDeviceRecord& record, const void* handle, int32_t* count);

// The detector's full scale of a model (its row's detectorFullScale); 0 for
// a model without a row.
int32_t detectorFullScale(uint16_t vendorId, uint16_t productId);

// Raw (transferred) and usable pixel counts of an Ocean Optics product id;
// 0 for one without a row or a known layout (the USB2000+).
int32_t oceanRawPixelCount(uint16_t productId);
int32_t oceanUsablePixelCount(uint16_t productId);

// Bytes per HID report of a model: its row's length, the short report for
// any other.
size_t hidReportLength(uint16_t vendorId, uint16_t productId);

// Raw pixels the dark level of an Ocean Optics spectrum is averaged over
// (the row's window; pixels 3..24 for a model without a row).
PixelWindow oceanDarkWindow(uint16_t vendorId, uint16_t productId);

// Channels a model offers (empty for a model without a row).
std::span<const int> supportedChannels(uint16_t vendorId, uint16_t productId);

// Worker of SpecExt_GetModels: every row as a host record; *count the number
// of rows, at most `capacity` written.  Nothing allocated, nothing thrown.
int listModels(SpecExtModel* list, int capacity, int* count);

}  // namespace prismora
