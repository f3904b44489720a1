#include "PrismoraSDK.h"
#include "2_device/device_record.h"
#include "2_device/model_tables.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace prismora {
namespace {

void* const kHandle = reinterpret_cast<void*>(0x1);

TEST(DeviceRecord, StartsAllZeroBeforeAnyDiscovery) {
    SpecDeviceSettings settings{};
    settings.nMinSampleTime = 123;
    ASSERT_EQ(Spec_GetDeviceSettings(kHandle, &settings), SPEC_SUCCESS);
    EXPECT_EQ(settings.nMinSampleTime, 0);
    EXPECT_EQ(settings.nScansToAverage, 0);
    EXPECT_EQ(settings.vLedWavelengths.pBegin, settings.vLedWavelengths.pEnd);
    EXPECT_TRUE(currentRecord().vChannels.empty());
    EXPECT_EQ(currentRecord().spDataStore.get(), nullptr);
}

class ResetTest : public ::testing::TestWithParam<size_t> {};

TEST_P(ResetTest, GivesFiveResetChannelsANewStoreEmptyTextsAndResetValues) {
    SpecDeviceRecord r;
    r.vChannels.resize(GetParam());
    for (auto& c : r.vChannels) {
        c.vDarkSample.assign(10, 1.0);
        c.vReferenceSample.assign(10, 2.0);
        c.bCalibrated = 1;
        c.nChannelSampleTime = 5;
    }
    std::strcpy(r.szDeviceName, "name");
    std::strcpy(r.szSerialNumber, "serial");
    std::strcpy(r.szFirmwareVersion, "1.00");
    std::strcpy(r.szDevicePath, "path");
    std::strcpy(r.szProductText, "text");
    r.hDevice = kHandle;
    r.nCommandEndpoint = 0x02;
    r.nRawPixelCount = 1792;
    r.settings.fSpecOverhead = 1.5;
    r.settings.vLedWavelengths = {1.0, 2.0};
    r.pWavelengths = std::make_shared<double[]>(3);
    r.pWavelengths[2] = 3.0;
    const auto keep = r.pWavelengths;
    auto oldStore = SpecDataCollectionStore::create();
    r.spDataStore.set(oldStore);

    SpecMW_ResetDeviceRecord(r);

    ASSERT_EQ(r.vChannels.size(), 5u);
    for (const auto& c : r.vChannels) {
        EXPECT_TRUE(c.vDarkSample.empty());
        EXPECT_TRUE(c.vReferenceSample.empty());
        EXPECT_EQ(c.bCalibrated, 0);
        EXPECT_EQ(c.nChannelSampleTime, 30000u);
        EXPECT_EQ(c.nDarkSampleTime, 30000u);
    }
    auto store = r.spDataStore.get();
    ASSERT_NE(store, nullptr);
    EXPECT_NE(store, oldStore);
    EXPECT_EQ(store->threadState(), 0);
    EXPECT_EQ(store->collectionState(), 0);
    EXPECT_FALSE(store->copyLatest().has_value());
    for (const char* text : {r.szDeviceName, r.szSerialNumber, r.szFirmwareVersion,
                             r.szDevicePath, r.szProductText})
        EXPECT_EQ(text[0], '\0');
    EXPECT_EQ(r.hDevice, nullptr);
    EXPECT_EQ(r.pWavelengths, nullptr);
    EXPECT_EQ(keep[2], 3.0) << "the array is not released by the reset";
    EXPECT_EQ(r.nDarkPixelCount, 20);
    EXPECT_EQ(r.nDarkPixelThreshold, 80);
    // not reset
    EXPECT_EQ(r.nCommandEndpoint, 0x02u);
    EXPECT_EQ(r.nRawPixelCount, 1792);
    EXPECT_EQ(r.settings.fSpecOverhead, 1.5);
    EXPECT_EQ(r.settings.vLedWavelengths.size(), 2u);

    const DeviceSettings& s = r.settings;
    EXPECT_EQ(s.nMinSampleTime, 20000);
    EXPECT_EQ(s.nMaxSampleTime, 100000);
    EXPECT_EQ(s.nDefaultSampleTime, 30000);
    EXPECT_EQ(s.nDefaultSampleTime2, 30000);
    EXPECT_EQ(s.nDefaultLedSampleTime, 50000);
    EXPECT_EQ(s.nSampleTimeSearchSpan, 40000);
    EXPECT_EQ(s.nModelParam1, 90);
    EXPECT_EQ(s.nModelParam2, 20);
    EXPECT_EQ(s.nModelParam3, 15);
    EXPECT_EQ(s.fWavelengthWindowMin, 400.0);
    EXPECT_EQ(s.fWavelengthWindowMax, 900.0);
    EXPECT_EQ(s.nScansToAverage, 6);
    EXPECT_EQ(s.nDefaultScansToAverage, 6);
    EXPECT_EQ(s.nMaxScansToAverage, 10);
    EXPECT_EQ(s.nBoxcarWidth, 1);
    EXPECT_EQ(s.nMaxBoxcarWidth, 10);
    EXPECT_EQ(s.nLedIntensity, 50);
    EXPECT_EQ(s.fModelParam5, 3600.0);
}

INSTANTIATE_TEST_SUITE_P(ChannelCounts, ResetTest, ::testing::Values(0u, 3u, 5u, 7u));

TEST(DeviceRecord, CopySharesTheStoreAndCopiesSamplesElementByElement) {
    SpecDeviceRecord source;
    SpecMW_ResetDeviceRecord(source);
    source.vChannels[1].vDarkSample = {1.0, 2.0};
    source.nProductId = 9;
    std::strcpy(source.szSerialNumber, "SP_00000001");

    SpecDeviceRecord dest;
    SpecMW_ResetDeviceRecord(dest);
    const auto destOld = dest.spDataStore.get();
    dest = source;

    EXPECT_EQ(dest.spDataStore.get(), source.spDataStore.get());
    EXPECT_NE(dest.spDataStore.get(), destOld);
    EXPECT_EQ(dest.nProductId, 9);
    EXPECT_STREQ(dest.szSerialNumber, "SP_00000001");
    source.vChannels[1].vDarkSample[0] = 9.0;
    EXPECT_EQ(dest.vChannels[1].vDarkSample[0], 1.0) << "a copy, not shared storage";
}

TEST(DeviceRecord, SettingsCopyIntoAHostRecordOwningAMallocedList) {
    DeviceSettings s;
    s.vLedWavelengths = {405.0, 500.0};
    s.nMinSampleTime = 15000;
    SpecDeviceSettings host{};
    ASSERT_TRUE(exportSettings(s, &host));
    ASSERT_EQ(host.vLedWavelengths.pEnd - host.vLedWavelengths.pBegin, 2);
    EXPECT_EQ(host.vLedWavelengths.pBegin[1], 500.0);
    EXPECT_EQ(host.nMinSampleTime, 15000);

    // A longer list grows the host's block, a shorter one reuses it.
    s.vLedWavelengths = {280, 350, 375, 400, 450, 500, 525};
    ASSERT_TRUE(exportSettings(s, &host));
    ASSERT_EQ(host.vLedWavelengths.pEnd - host.vLedWavelengths.pBegin, 7);
    EXPECT_EQ(host.vLedWavelengths.pBegin[6], 525.0);
    s.vLedWavelengths = {1.0};
    double* const block = host.vLedWavelengths.pBegin;
    ASSERT_TRUE(exportSettings(s, &host));
    EXPECT_EQ(host.vLedWavelengths.pBegin, block);
    EXPECT_EQ(host.vLedWavelengths.pEnd - host.vLedWavelengths.pBegin, 1);
    std::free(host.vLedWavelengths.pBegin);  // the host's own release
}

}  // namespace
}  // namespace prismora
