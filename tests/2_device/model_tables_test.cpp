#include "PrismoraSDK.h"
#include "2_device/device_record.h"
#include "2_device/model_tables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace prismora {
namespace {

void* const kHandle = reinterpret_cast<void*>(0x1);

struct HidModel {
    uint16_t pid;
    SpecDeviceFamily family;
    const char* name;
    int maxIntensity, minTime, maxTime, span, dark;
    int p1, p2, p3;
    double wlMin, windowMax, ledWl;
    size_t leds;
    int lamp, defaultScans;
};

const HidModel kHidModels[] = {
    {6, kFamilyPid6, "Olvanth Prismora", 1023, 10000, 100000, 200000, 10, 90, 20, 0, 400, 725, 0, 0, 0, 6},
    {9, kFamilyPid9, "Olvanth Prismora Plus", 65535, 15000, 1000000, 40000, 20, 90, 20, 0, 380, 900, 500, 2, 0, 6},
    {10, kFamilyPid10, "Olvanth UV Spec", 65535, 15000, 1000000, 40000, 20, 200, 0, 0, 220, 850, 0, 0, 0, 6},
    {13, kFamilyPid13, "Olvanth Emissions Spec", 65535, 15000, 1000000, 40000, 20, 90, 20, 15, 350, 900, 0, 0, 0, 2},
    {15, kFamilyPid15, "Olvanth Fluorometer", 65535, 15000, 1000000, 40000, 20, 200, 0, 0, 220, 850, 375, 7, 0, 6},
    {17, kFamilyPid17, "Olvanth Navrel Prismora Plus", 65535, 15000, 1000000, 40000, 20, 90, 20, 15, 380, 950, 500, 2, 120, 6},
    {26, kFamilyPid26, "Olvanth Navrel Visible Spectrometer", 65535, 15000, 1000000, 40000, 20, 90, 20, 15, 380, 950, 500, 2, 120, 6},
};

class HidModelDefaults : public ::testing::TestWithParam<std::tuple<HidModel, bool>> {};

TEST_P(HidModelDefaults, ApplyEveryPerModelValue) {
    const auto [m, highRes] = GetParam();
    setHighResolutionMode(highRes ? 1 : 0);
    SpecDeviceRecord& r = currentRecord();
    SpecMW_ResetDeviceRecord(r);
    r.hDevice = kHandle;
    r.nVendorId = kMakerVendorId;
    r.nProductId = m.pid;
    for (auto& c : r.vChannels) c.nChannelSampleTime = 1;
    SpecMW_ApplyModelDefaults(r);
    SpecMW_SetDisplayName(&r);

    const DeviceSettings& s = r.settings;
    EXPECT_EQ(SpecMW_GetDeviceFamily(kHandle), m.family);
    EXPECT_STREQ(r.szDeviceName, m.name);
    EXPECT_EQ(r.nMaxIntensity, m.maxIntensity);
    EXPECT_EQ(s.nMinSampleTime, m.minTime);
    EXPECT_EQ(s.nMaxSampleTime, m.maxTime);
    EXPECT_EQ(s.nSampleTimeSearchSpan, m.span);
    EXPECT_EQ(r.nDarkPixelCount, m.dark);
    EXPECT_EQ(r.nDarkPixelThreshold, 80);
    EXPECT_EQ(s.nModelParam1, m.p1);
    EXPECT_EQ(s.nModelParam2, m.p2);
    EXPECT_EQ(s.nModelParam3, m.p3);
    EXPECT_EQ(r.fWavelengthMin, m.wlMin);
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
        EXPECT_EQ(r.vChannels[c].nChannelSampleTime, expected) << "channel " << c;
        EXPECT_EQ(r.vChannels[c].nDarkSampleTime, 30000u);
    }

    const bool low = !highRes && m.pid != 6;
    EXPECT_EQ(r.nRawPixelCount, m.pid == 6 ? 256 : (low ? 896 : 1792));
    EXPECT_EQ(r.nLightSpectrumCommand, low ? 0x36 : 0x40);
    EXPECT_EQ(r.nDarkSpectrumCommand, m.pid == 6 ? 0x40 : (low ? 0xA6 : 0xA0));
    EXPECT_EQ(r.nWavelengthArrayCommand, low ? 0x05 : 0x02);
    EXPECT_EQ(SpecMW_GetRawPixelCount(), r.nRawPixelCount);
    int32_t pixels = 0;
    EXPECT_EQ(SpecMW_GetNumberOfPixels(kHandle, &pixels), SPEC_SUCCESS);
    EXPECT_EQ(pixels, r.nRawPixelCount) << "derived from the raw count when discovery left 0";
}

INSTANTIATE_TEST_SUITE_P(AllModels, HidModelDefaults,
                         ::testing::Combine(::testing::ValuesIn(kHidModels), ::testing::Bool()),
                         [](const auto& info) {
                             return "pid" + std::to_string(std::get<0>(info.param).pid) +
                                    (std::get<1>(info.param) ? "_high" : "_low");
                         });

struct OceanModel {
    uint16_t pid;
    SpecDeviceFamily family;
    const char* name;
    int maxIntensity, raw, usable;
};

const OceanModel kOceanModels[] = {
    {0x1002, kFamilyOcean1, "Ocean Optics USB2000", 4095, 2048, 2048},
    {0x1012, kFamilyOcean2, "Ocean Optics USB4000", 32000, 3840, 3840},
    {0x1014, kFamilyOcean1, "Marrowfin", 4095, 2048, 651},
    {0x101E, kFamilyNone, "", 0, 0, 0},
    {0x1022, kFamilyOcean2, "Ocean Optics USB4000", 32000, 3840, 3840},
    {0x1024, kFamilyOcean1, "Olvanth Spectrometer", 4095, 2048, 326},
};

class OceanModelValues : public ::testing::TestWithParam<OceanModel> {};

TEST_P(OceanModelValues, FamilyNamePixelCountsAndLimits) {
    const OceanModel m = GetParam();
    SpecDeviceRecord& r = currentRecord();
    SpecMW_ResetDeviceRecord(r);
    r.hDevice = kHandle;
    r.nVendorId = kOceanVendorId;
    r.nProductId = m.pid;
    applyOceanModelValues(r);

    EXPECT_EQ(SpecMW_GetDeviceFamily(kHandle), m.family);
    EXPECT_STREQ(r.szDeviceName, m.name);
    EXPECT_EQ(r.nMaxIntensity, m.maxIntensity);
    EXPECT_EQ(r.settings.nMinSampleTime, 5000);
    EXPECT_EQ(r.settings.nMaxSampleTime, 1000000);
    EXPECT_EQ(SpecMW_GetRawPixelCount(), m.raw);
    int32_t pixels = -5;
    EXPECT_EQ(SpecMW_GetNumberOfPixels(kHandle, &pixels), SPEC_SUCCESS);
    EXPECT_EQ(pixels, m.usable);
    EXPECT_EQ(r.nPixelCount, m.usable) << "stored, so it is derived once";
    EXPECT_EQ(SpecMW_GetNumberOfPixels(kHandle, &pixels), SPEC_SUCCESS);
    EXPECT_EQ(pixels, m.usable);
    const OOModelEntry* row = findOceanModel(m.pid);
    ASSERT_NE(row, nullptr);
    const bool smallModel = m.pid == 0x1002 || m.pid == 0x1014 || m.pid == 0x1024;
    EXPECT_EQ(row->nCommandEndpoint, smallModel ? 0x02 : 0x01);
    EXPECT_EQ(row->nReplyEndpoint, smallModel ? 0x87 : 0x81);
    EXPECT_EQ(row->nSpectrumEndpoint, 0x82);
    EXPECT_EQ(row->nSpectrumEndpoint2, smallModel ? 0x00 : 0x86);
}

INSTANTIATE_TEST_SUITE_P(AllModels, OceanModelValues, ::testing::ValuesIn(kOceanModels),
                         [](const auto& info) { return "pid" + std::to_string(info.param.pid); });

TEST(ModelTables, FamilyIsZeroForANullHandleAndUnknownIds) {
    SpecDeviceRecord& r = currentRecord();
    SpecMW_ResetDeviceRecord(r);
    r.nVendorId = kMakerVendorId;
    r.nProductId = 9;
    EXPECT_EQ(SpecMW_GetDeviceFamily(nullptr), kFamilyNone);
    EXPECT_EQ(deviceFamily(kMakerVendorId, 7), kFamilyNone);
    EXPECT_EQ(deviceFamily(0x1234, 9), kFamilyNone);
    int32_t pixels = 5;
    EXPECT_EQ(SpecMW_GetNumberOfPixels(nullptr, &pixels), SPEC_ERR_FAILED);
    EXPECT_EQ(pixels, -1);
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
