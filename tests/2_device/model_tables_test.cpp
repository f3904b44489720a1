// The model table as the record sees it: every row applied to a record
// lands in the fields it names (and only there), the rows are consistent
// with one another, and the cases the design singles out.  The rows against
// the simulated instruments: tests/4_sim/sim_models_test.cpp.
#include "PrismoraSDK.h"
#include "2_device/device_record.h"
#include "2_device/model_tables.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace prismora {
namespace {

void* const kHandle = reinterpret_cast<void*>(0x1);

std::vector<const DeviceModel*> rowsOfKind(InstrumentKind kind) {
    std::vector<const DeviceModel*> rows;
    for (const DeviceModel& row : kDeviceModels)
        if (row.kind == kind) rows.push_back(&row);
    return rows;
}

std::string rowName(const DeviceModel& row) {
    char text[16];
    std::snprintf(text, sizeof text, "%04x_%04x", row.vendorId, row.productId);
    return text;
}

// A reset current record of `row`'s ids; every channel time set to 1 so
// that the defaults must write them.
SpecDeviceRecord& freshRecord(const DeviceModel& row) {
    SpecDeviceRecord& r = currentRecord();
    SpecMW_ResetDeviceRecord(r);
    r.hDevice = kHandle;
    r.nVendorId = row.vendorId;
    r.nProductId = row.productId;
    for (auto& c : r.vChannels) c.nChannelSampleTime = c.nDarkSampleTime = 1;
    return r;
}

// What a row's defaults leave in a record: the row's value where it has
// one, the reset value (`before`) where it has none.
void expectDefaultsApplied(const ModelDefaults& d, const SpecDeviceRecord& before,
                           const SpecDeviceRecord& r) {
    const DeviceSettings& b = before.settings;
    const DeviceSettings& s = r.settings;
    EXPECT_EQ(r.nMaxIntensity, d.maxIntensity.value_or(before.nMaxIntensity));
    EXPECT_EQ(s.nMinSampleTime, d.sampleTimes ? d.sampleTimes->min : b.nMinSampleTime);
    EXPECT_EQ(s.nMaxSampleTime, d.sampleTimes ? d.sampleTimes->max : b.nMaxSampleTime);
    EXPECT_EQ(s.nSampleTimeSearchSpan, d.sampleTimeSearchSpan.value_or(b.nSampleTimeSearchSpan));
    const std::array<int32_t, 3> params =
        d.modelParams.value_or(std::array<int32_t, 3>{b.nModelParam1, b.nModelParam2, b.nModelParam3});
    EXPECT_EQ(s.nModelParam1, params[0]);
    EXPECT_EQ(s.nModelParam2, params[1]);
    EXPECT_EQ(s.nModelParam3, params[2]);
    EXPECT_EQ(r.nDarkPixelCount, d.darkPixelCount.value_or(before.nDarkPixelCount));
    EXPECT_EQ(r.nDarkPixelThreshold, d.darkPixelThreshold.value_or(before.nDarkPixelThreshold));
    const WavelengthRange range =
        d.wavelengths.value_or(WavelengthRange{before.fWavelengthMin, b.fWavelengthWindowMax});
    EXPECT_EQ(r.fWavelengthMin, range.min);
    EXPECT_EQ(s.fWavelengthWindowMin, d.wavelengths ? range.min : b.fWavelengthWindowMin);
    EXPECT_EQ(s.fWavelengthLimitMin, d.wavelengths ? range.min : b.fWavelengthLimitMin);
    EXPECT_EQ(s.fWavelengthWindowMax, range.max);
    EXPECT_EQ(s.fWavelengthLimitMax, d.wavelengths ? range.max : b.fWavelengthLimitMax);
    EXPECT_EQ(s.fLedWavelength, d.ledWavelength.value_or(b.fLedWavelength));
    EXPECT_EQ(s.fDefaultLedWavelength, d.ledWavelength.value_or(b.fDefaultLedWavelength));
    const std::vector<double> leds = d.ledWavelengths.empty()
                                         ? b.vLedWavelengths
                                         : std::vector<double>(d.ledWavelengths.begin(),
                                                               d.ledWavelengths.end());
    EXPECT_EQ(s.vLedWavelengths, leds);
    EXPECT_EQ(s.nLedIntensity, d.ledIntensity.value_or(b.nLedIntensity));
    EXPECT_EQ(s.nLampPowerOffTime, d.lampPowerOffTime.value_or(b.nLampPowerOffTime));
    const ScanLimits scans = d.scansToAverage.value_or(
        ScanLimits{b.nMinScansToAverage, b.nMaxScansToAverage, b.nDefaultScansToAverage});
    EXPECT_EQ(s.nMinScansToAverage, scans.min);
    EXPECT_EQ(s.nMaxScansToAverage, scans.max);
    EXPECT_EQ(s.nDefaultScansToAverage, scans.defaultValue);
    EXPECT_EQ(s.nScansToAverage, d.scansToAverage ? scans.defaultValue : b.nScansToAverage);
    // Fields no row sets keep their reset values.
    EXPECT_EQ(s.nDefaultSampleTime, b.nDefaultSampleTime);
    EXPECT_EQ(s.nDefaultLedSampleTime, b.nDefaultLedSampleTime);
    EXPECT_EQ(s.nBoxcarWidth, b.nBoxcarWidth);
    EXPECT_EQ(s.fModelParam5, b.fModelParam5);
}

class MakerRow : public ::testing::TestWithParam<std::tuple<const DeviceModel*, bool>> {};

TEST_P(MakerRow, AppliedToARecordAtEitherResolution) {
    const auto [row, highRes] = GetParam();
    setHighResolutionMode(highRes ? 1 : 0);
    SpecDeviceRecord& r = freshRecord(*row);
    SpecDeviceRecord before;
    before = r;
    SpecMW_ApplyModelDefaults(r);
    SpecMW_SetDisplayName(&r);

    EXPECT_EQ(SpecMW_GetDeviceFamily(currentRecord(), kHandle), row->family);
    EXPECT_STREQ(r.szDeviceName, row->displayName);
    expectDefaultsApplied(row->defaults, before, r);
    for (int c = 0; c < kChannelCount; ++c) {
        const uint32_t expected = c == 4 && row->defaults.ledChannelTime
                                      ? static_cast<uint32_t>(before.settings.nDefaultLedSampleTime)
                                      : 30000u;
        EXPECT_EQ(r.vChannels[c].nChannelSampleTime, expected) << "channel " << c;
        EXPECT_EQ(r.vChannels[c].nDarkSampleTime, 30000u) << "channel " << c;
    }

    const Resolution resolution = !highRes && row->lowResolution
                                      ? *row->lowResolution
                                      : Resolution{row->rawPixelCount, row->commands};
    EXPECT_EQ(r.nRawPixelCount, resolution.rawPixelCount);
    EXPECT_EQ(r.nLightSpectrumCommand, resolution.commands.light);
    EXPECT_EQ(r.nDarkSpectrumCommand, resolution.commands.dark);
    EXPECT_EQ(r.nWavelengthArrayCommand, resolution.commands.wavelengths);
    EXPECT_EQ(SpecMW_GetRawPixelCount(currentRecord()), r.nRawPixelCount);
    int32_t pixels = 0;
    EXPECT_EQ(SpecMW_GetNumberOfPixels(currentRecord(), kHandle, &pixels), SPEC_SUCCESS);
    EXPECT_EQ(pixels, r.nRawPixelCount) << "derived from the raw count when discovery left 0";
    EXPECT_EQ(hidReportLength(row->vendorId, row->productId), row->hidReportLength);
    EXPECT_EQ(detectorFullScale(row->vendorId, row->productId), row->detectorFullScale);
    setHighResolutionMode(1);
}

INSTANTIATE_TEST_SUITE_P(AllModels, MakerRow,
                         ::testing::Combine(::testing::ValuesIn(rowsOfKind(InstrumentKind::MakerHid)),
                                            ::testing::Bool()),
                         [](const auto& info) {
                             return rowName(*std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "_high" : "_low");
                         });

class OceanRow : public ::testing::TestWithParam<const DeviceModel*> {};

TEST_P(OceanRow, AppliedToARecord) {
    const DeviceModel& row = *GetParam();
    SpecDeviceRecord& r = freshRecord(row);
    SpecDeviceRecord before;
    before = r;
    applyOceanModelValues(r);

    EXPECT_EQ(SpecMW_GetDeviceFamily(currentRecord(), kHandle), row.family);
    EXPECT_STREQ(r.szDeviceName, row.displayName);
    expectDefaultsApplied(row.defaults, before, r);
    EXPECT_EQ(r.vChannels[4].nChannelSampleTime, 1u) << "channel times are the maker's defaults";
    EXPECT_EQ(SpecMW_GetRawPixelCount(currentRecord()), row.rawPixelCount);
    int32_t pixels = -5;
    EXPECT_EQ(SpecMW_GetNumberOfPixels(currentRecord(), kHandle, &pixels), SPEC_SUCCESS);
    EXPECT_EQ(pixels, row.usablePixelCount);
    EXPECT_EQ(r.nPixelCount, row.usablePixelCount) << "stored, so it is derived once";
    EXPECT_EQ(SpecMW_GetNumberOfPixels(currentRecord(), kHandle, &pixels), SPEC_SUCCESS);
    EXPECT_EQ(pixels, row.usablePixelCount);
    EXPECT_EQ(findOceanModel(row.productId), &row);
    EXPECT_EQ(detectorFullScale(row.vendorId, row.productId), row.detectorFullScale);
    const PixelWindow window = oceanDarkWindow(row.vendorId, row.productId);
    EXPECT_EQ(std::make_pair(window.first, window.count),
              std::make_pair(row.darkWindow.first, row.darkWindow.count));
}

INSTANTIATE_TEST_SUITE_P(AllModels, OceanRow,
                         ::testing::ValuesIn(rowsOfKind(InstrumentKind::OceanOptics)),
                         [](const auto& info) { return rowName(*info.param); });

TEST(ModelTable, RowsAreConsistent) {
    std::set<std::pair<uint16_t, uint16_t>> ids;
    std::set<int> families;
    for (const DeviceModel& row : kDeviceModels) {
        SCOPED_TRACE(rowName(row));
        EXPECT_TRUE(ids.insert({row.vendorId, row.productId}).second) << "one row per model";
        EXPECT_EQ(findModel(row.vendorId, row.productId), &row);
        EXPECT_EQ(findModelByProductId(row.productId), &row) << "product ids unique across vendors";
        EXPECT_GT(std::string(row.model).size(), 0u);
        EXPECT_LT(std::string(row.displayName).size(), sizeof SpecDeviceRecord{}.szDeviceName);
        EXPECT_GT(row.detectorFullScale, 0);
        EXPECT_LE(row.defaults.maxIntensity.value_or(0), row.detectorFullScale);
        if (!row.channels.empty()) {
            EXPECT_EQ(row.channels.back(), 0) << "channel 0 listed last";
        }
        const bool maker = row.kind == InstrumentKind::MakerHid;
        EXPECT_EQ(row.vendorId, maker ? kMakerVendorId : kOceanVendorId);
        if (maker) {
            EXPECT_TRUE(families.insert(row.family).second) << "one family per maker's model";
        }
        if (maker) {
            EXPECT_GE(row.family, kFamilyPrismora);
            EXPECT_TRUE(row.hidReportLength == kHidShortReportLength ||
                        row.hidReportLength == kHidLongReportLength);
            EXPECT_GT(row.rawPixelCount, 0);
            EXPECT_NE(row.commands.light, 0);
            EXPECT_GT(row.defaults.darkPixelCount.value_or(0), 0);
            ASSERT_TRUE(row.defaults.wavelengths.has_value());
            EXPECT_LT(row.defaults.wavelengths->min, row.defaults.wavelengths->max);
            if (row.defaults.ledWavelength && !row.defaults.ledWavelengths.empty()) {
                bool listed = false;
                for (double wl : row.defaults.ledWavelengths) listed |= wl == *row.defaults.ledWavelength;
                EXPECT_TRUE(listed) << "the default LED wavelength is one the model offers";
            }
        } else {
            EXPECT_EQ(row.hidReportLength, 0u);
            EXPECT_LE(row.usablePixelCount, row.rawPixelCount);
            EXPECT_GT(row.darkWindow.count, 0);
            EXPECT_LE(row.darkWindow.first + row.darkWindow.count, 32) << "inside the masked pixels";
            // The two groups differ in their pipes: one spectrum pipe for the
            // 12-bit group, two for the 16-bit one.
            if (row.family == kFamilyOceanUsb2000) {
                EXPECT_EQ(row.pipes.spectrum2, 0);
                EXPECT_EQ(row.detectorFullScale, 4095);
            } else {
                EXPECT_NE(row.pipes.spectrum2, 0);
            }
            EXPECT_NE(row.pipes.command, 0);
            EXPECT_NE(row.pipes.reply, 0);
            EXPECT_NE(row.pipes.spectrum, 0);
        }
    }
}

// The cases the design singles out, spelled out.
TEST(ModelTable, NamedCases) {
    // The USB2000+ is known by its ids only.
    const DeviceModel* plus = findModel(kOceanVendorId, 0x101E);
    ASSERT_NE(plus, nullptr);
    EXPECT_STREQ(displayName(0x101E), "");
    EXPECT_EQ(deviceFamily(kOceanVendorId, 0x101E), kFamilyNone);
    EXPECT_EQ(oceanRawPixelCount(0x101E), 0);
    EXPECT_EQ(oceanUsablePixelCount(0x101E), 0);
    EXPECT_TRUE(supportedChannels(kOceanVendorId, 0x101E).empty());
    // The HR4000 shows under the USB4000's name; the USB325 as the maker's.
    EXPECT_STREQ(displayName(0x1012), "Ocean Optics USB4000");
    EXPECT_STREQ(displayName(0x1024), "Olvanth Spectrometer");
    EXPECT_STREQ(displayName(0x1014), "Marrowfin");
    EXPECT_EQ(oceanUsablePixelCount(0x1014), 651);
    // Low resolution halves the 16-bit models, not product id 6.
    EXPECT_EQ(findModel(kMakerVendorId, 9)->lowResolution->rawPixelCount, 896);
    EXPECT_EQ(findModel(kMakerVendorId, 9)->lowResolution->commands.light, 0x36);
    EXPECT_FALSE(findModel(kMakerVendorId, 6)->lowResolution.has_value());
    EXPECT_EQ(findModel(kMakerVendorId, 6)->commands.dark, 0x40);
    // Report lengths: 65 bytes except product ids 6 and 26.
    for (uint16_t pid : kMakerProductIds)
        EXPECT_EQ(hidReportLength(kMakerVendorId, pid),
                  pid == 6 || pid == 26 ? kHidShortReportLength : kHidLongReportLength)
            << pid;
    // Models without a row.
    EXPECT_EQ(hidReportLength(0, 0), kHidShortReportLength);
    EXPECT_EQ(detectorFullScale(kMakerVendorId, 7), 0);
    EXPECT_TRUE(supportedChannels(kMakerVendorId, 7).empty());
    const PixelWindow unknown = oceanDarkWindow(kOceanVendorId, 0x1234);
    EXPECT_EQ(std::make_pair(unknown.first, unknown.count), std::make_pair(3, 22));
    EXPECT_EQ(findOceanModel(9), nullptr) << "a maker's product id has no pipes";
}

TEST(ModelTables, FamilyIsZeroForANullHandleAndUnknownIds) {
    SpecDeviceRecord& r = currentRecord();
    SpecMW_ResetDeviceRecord(r);
    r.nVendorId = kMakerVendorId;
    r.nProductId = 9;
    EXPECT_EQ(SpecMW_GetDeviceFamily(currentRecord(), nullptr), kFamilyNone);
    EXPECT_EQ(deviceFamily(kMakerVendorId, 7), kFamilyNone);
    EXPECT_EQ(deviceFamily(0x1234, 9), kFamilyNone);
    int32_t pixels = 5;
    EXPECT_EQ(SpecMW_GetNumberOfPixels(currentRecord(), nullptr, &pixels), SPEC_ERR_FAILED);
    EXPECT_EQ(pixels, -1);
}

TEST(ModelTables, AnUnknownMakersModelGetsOnlyTheChannelTimes) {
    SpecDeviceRecord& r = currentRecord();
    SpecMW_ResetDeviceRecord(r);
    r.nVendorId = kMakerVendorId;
    r.nProductId = 7;
    for (auto& c : r.vChannels) c.nChannelSampleTime = 1;
    const int32_t minTime = r.settings.nMinSampleTime;
    SpecMW_ApplyModelDefaults(r);
    for (const auto& c : r.vChannels) EXPECT_EQ(c.nChannelSampleTime, 30000u);
    EXPECT_EQ(r.settings.nMinSampleTime, minTime);
    EXPECT_EQ(r.nRawPixelCount, 0);
    r.nVendorId = kOceanVendorId;
    r.nProductId = 9;
    for (auto& c : r.vChannels) c.nChannelSampleTime = 1;
    SpecMW_ApplyModelDefaults(r);
    EXPECT_EQ(r.vChannels[0].nChannelSampleTime, 1u) << "only the maker's vendor id";
    r.nProductId = 0x1234;
    applyOceanModelValues(r);
    EXPECT_EQ(r.settings.nMinSampleTime, 5000) << "every Ocean Optics record gets the limits";
    EXPECT_EQ(r.settings.nMaxSampleTime, 1000000);
}

TEST(ModelTables, LedListsAndDisplayNameOfANullRecord) {
    EXPECT_EQ(std::vector<double>(ledListA().begin(), ledListA().end()),
              (std::vector<double>{405.0, 500.0}));
    EXPECT_EQ(std::vector<double>(ledListB().begin(), ledListB().end()),
              (std::vector<double>{280, 350, 375, 400, 450, 500, 525}));
    SpecMW_SetDisplayName(nullptr);  // does nothing, no crash
    EXPECT_STREQ(displayName(0x101E), "");
}

}  // namespace
}  // namespace prismora
