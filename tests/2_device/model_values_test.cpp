// The values each model must get, written out independently of the model
// table: a row with a wrong number fails here even when the table and the
// code that applies it agree with each other.
#include "PrismoraSDK.h"
#include "2_device/device_record.h"
#include "2_device/model_tables.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace prismora {
namespace {

void* const kHandle = reinterpret_cast<void*>(0x1);

struct MakerValues {
    uint16_t pid;
    SpecDeviceFamily family;
    const char* name;
    int maxIntensity, minTime, maxTime, span, dark;
    int p1, p2, p3;
    double wlMin, windowMax, ledWl;
    size_t leds;
    int lamp, defaultScans;
};

const MakerValues kMakerValues[] = {
    {6, kFamilyPrismora, "Olvanth Prismora", 1023, 10000, 100000, 200000, 10, 90, 20, 0, 400, 725, 0, 0, 0, 6},
    {9, kFamilyPrismoraPlus, "Olvanth Prismora Plus", 65535, 15000, 1000000, 40000, 20, 90, 20, 0, 380, 900, 500, 2, 0, 6},
    {10, kFamilyUvSpec, "Olvanth UV Spec", 65535, 15000, 1000000, 40000, 20, 200, 0, 0, 220, 850, 0, 0, 0, 6},
    {13, kFamilyEmissionsSpec, "Olvanth Emissions Spec", 65535, 15000, 1000000, 40000, 20, 90, 20, 15, 350, 900, 0, 0, 0, 2},
    {15, kFamilyFluorometer, "Olvanth Fluorometer", 65535, 15000, 1000000, 40000, 20, 200, 0, 0, 220, 850, 375, 7, 0, 6},
    {17, kFamilyNavrelPrismoraPlus, "Olvanth Navrel Prismora Plus", 65535, 15000, 1000000, 40000, 20, 90, 20, 15, 380, 950, 500, 2, 120, 6},
    {26, kFamilyNavrelVisible, "Olvanth Navrel Visible Spectrometer", 65535, 15000, 1000000, 40000, 20, 90, 20, 15, 380, 950, 500, 2, 120, 6},
};

SpecDeviceRecord& freshRecord(uint16_t vendor, uint16_t pid) {
    SpecDeviceRecord& record = currentRecord();
    SpecMW_ResetDeviceRecord(record);
    record.hDevice = kHandle;
    record.nVendorId = vendor;
    record.nProductId = pid;
    for (auto& channel : record.vChannels) channel.nChannelSampleTime = 1;
    return record;
}

class MakerModelValues : public ::testing::TestWithParam<std::tuple<MakerValues, bool>> {};

TEST_P(MakerModelValues, EveryPerModelValue) {
    const auto [m, highRes] = GetParam();
    setHighResolutionMode(highRes ? 1 : 0);
    SpecDeviceRecord& record = freshRecord(kMakerVendorId, m.pid);
    SpecMW_ApplyModelDefaults(record);
    SpecMW_SetDisplayName(&record);

    const DeviceSettings& s = record.settings;
    EXPECT_EQ(SpecMW_GetDeviceFamily(record, kHandle), m.family);
    EXPECT_STREQ(record.szDeviceName, m.name);
    EXPECT_EQ(record.nMaxIntensity, m.maxIntensity);
    EXPECT_EQ(s.nMinSampleTime, m.minTime);
    EXPECT_EQ(s.nMaxSampleTime, m.maxTime);
    EXPECT_EQ(s.nSampleTimeSearchSpan, m.span);
    EXPECT_EQ(record.nDarkPixelCount, m.dark);
    EXPECT_EQ(record.nDarkPixelThreshold, 80);
    EXPECT_EQ(s.nModelParam1, m.p1);
    EXPECT_EQ(s.nModelParam2, m.p2);
    EXPECT_EQ(s.nModelParam3, m.p3);
    EXPECT_EQ(record.fWavelengthMin, m.wlMin);
    EXPECT_EQ(s.fWavelengthWindowMin, m.wlMin);
    EXPECT_EQ(s.fWavelengthLimitMin, m.wlMin);
    EXPECT_EQ(s.fWavelengthWindowMax, m.windowMax);
    EXPECT_EQ(s.fWavelengthLimitMax, m.windowMax);
    EXPECT_EQ(s.fLedWavelength, m.ledWl);
    EXPECT_EQ(s.fDefaultLedWavelength, m.ledWl);
    EXPECT_EQ(s.vLedWavelengths.size(), m.leds);
    EXPECT_EQ(s.nLampPowerOffTime, m.lamp);
    EXPECT_EQ(s.nDefaultScansToAverage, m.defaultScans);
    EXPECT_EQ(s.nScansToAverage, m.defaultScans);
    EXPECT_EQ(s.nLedIntensity, 50);
    for (int c = 0; c < 5; ++c) {
        const uint32_t expected = (c == 4 && m.pid != 6) ? 50000u : 30000u;
        EXPECT_EQ(record.vChannels[c].nChannelSampleTime, expected) << "channel " << c;
        EXPECT_EQ(record.vChannels[c].nDarkSampleTime, 30000u);
    }

    const bool low = !highRes && m.pid != 6;
    EXPECT_EQ(record.nRawPixelCount, m.pid == 6 ? 256 : (low ? 896 : 1792));
    EXPECT_EQ(record.nLightSpectrumCommand, low ? 0x36 : 0x40);
    EXPECT_EQ(record.nDarkSpectrumCommand, m.pid == 6 ? 0x40 : (low ? 0xA6 : 0xA0));
    EXPECT_EQ(record.nWavelengthArrayCommand, low ? 0x05 : 0x02);
    int32_t pixels = 0;
    EXPECT_EQ(SpecMW_GetNumberOfPixels(record, kHandle, &pixels), SPEC_SUCCESS);
    EXPECT_EQ(pixels, record.nRawPixelCount) << "derived from the raw count when discovery left 0";
    setHighResolutionMode(1);
}

INSTANTIATE_TEST_SUITE_P(AllModels, MakerModelValues,
                         ::testing::Combine(::testing::ValuesIn(kMakerValues), ::testing::Bool()),
                         [](const auto& info) {
                             return "pid" + std::to_string(std::get<0>(info.param).pid) +
                                    (std::get<1>(info.param) ? "_high" : "_low");
                         });

struct OceanValues {
    uint16_t pid;
    SpecDeviceFamily family;
    const char* name;
    int maxIntensity, raw, usable;
    bool onePipe;  // USB2000 family: commands on 0x02, replies on 0x87, one spectrum pipe
};

const OceanValues kOceanValues[] = {
    {0x1002, kFamilyOceanUsb2000, "Ocean Optics USB2000", 4095, 2048, 2048, true},
    {0x1012, kFamilyOceanUsb4000, "Ocean Optics USB4000", 32000, 3840, 3840, false},
    {0x1014, kFamilyOceanUsb2000, "Marrowfin", 4095, 2048, 651, true},
    {0x1022, kFamilyOceanUsb4000, "Ocean Optics USB4000", 32000, 3840, 3840, false},
    {0x1024, kFamilyOceanUsb2000, "Olvanth Spectrometer", 4095, 2048, 326, true},
};

class OceanModelValues : public ::testing::TestWithParam<OceanValues> {};

TEST_P(OceanModelValues, FamilyNamePixelCountsLimitsAndPipes) {
    const OceanValues m = GetParam();
    SpecDeviceRecord& record = freshRecord(kOceanVendorId, m.pid);
    applyOceanModelValues(record);

    EXPECT_EQ(SpecMW_GetDeviceFamily(record, kHandle), m.family);
    EXPECT_STREQ(record.szDeviceName, m.name);
    EXPECT_EQ(record.nMaxIntensity, m.maxIntensity);
    EXPECT_EQ(record.settings.nMinSampleTime, 5000);
    EXPECT_EQ(record.settings.nMaxSampleTime, 1000000);
    EXPECT_EQ(SpecMW_GetRawPixelCount(record), m.raw);
    int32_t pixels = -5;
    EXPECT_EQ(SpecMW_GetNumberOfPixels(record, kHandle, &pixels), SPEC_SUCCESS);
    EXPECT_EQ(pixels, m.usable);
    const DeviceModel* row = findOceanModel(m.pid);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->pipes.command, m.onePipe ? 0x02 : 0x01);
    EXPECT_EQ(row->pipes.reply, m.onePipe ? 0x87 : 0x81);
    EXPECT_EQ(row->pipes.spectrum, 0x82);
    EXPECT_EQ(row->pipes.spectrum2, m.onePipe ? 0x00 : 0x86);
}

INSTANTIATE_TEST_SUITE_P(AllModels, OceanModelValues, ::testing::ValuesIn(kOceanValues),
                         [](const auto& info) { return "pid" + std::to_string(info.param.pid); });

}  // namespace
}  // namespace prismora
