#include "PrismoraSDK.h"
#include "2_device/device_record.h"
#include "2_device/model_tables.h"

#include <gtest/gtest.h>

#include <cstring>

namespace prismora {
namespace {

void* const kHandle = reinterpret_cast<void*>(0x1);

class Settings : public ::testing::Test {
protected:
    void SetUp() override {
        SpecDeviceRecord& r = currentRecord();
        SpecMW_ResetDeviceRecord(r);
        r.hDevice = kHandle;
        r.nVendorId = kMakerVendorId;
        r.nProductId = 9;
        SpecMW_ApplyModelDefaults(r);
        SpecMW_SetDisplayName(&r);
        std::strcpy(r.szSerialNumber, "SP_00012345");
        std::strcpy(r.szFirmwareVersion, "2.05");
    }
};

TEST_F(Settings, ScansToAverageStoresAtLeastOneAndIgnoresTheMaximum) {
    int scans = 0;
    for (auto [set, stored] : {std::pair{0, 1}, {-5, 1}, {1000, 1000}, {3, 3}}) {
        EXPECT_EQ(Spec_SetScansToAverage(kHandle, set), SPEC_SUCCESS);
        EXPECT_EQ(Spec_GetScansToAverage(kHandle, &scans), SPEC_SUCCESS);
        EXPECT_EQ(scans, stored) << set;
    }
    int lo = 0, hi = 0;
    EXPECT_EQ(Spec_GetMinMaxScansToAverage(kHandle, &lo, &hi), SPEC_SUCCESS);
    EXPECT_EQ(lo, 1);
    EXPECT_EQ(hi, 10);
}

TEST_F(Settings, BoxcarWidthRefusesNegativeWidths) {
    int width = -9;
    EXPECT_EQ(Spec_SetBoxcarWidth(kHandle, 4), SPEC_SUCCESS);
    EXPECT_EQ(Spec_SetBoxcarWidth(kHandle, -1), SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(Spec_GetBoxcarWidth(kHandle, &width), SPEC_SUCCESS);
    EXPECT_EQ(width, 4);
    EXPECT_EQ(Spec_SetBoxcarWidth(kHandle, 0), SPEC_SUCCESS);
    EXPECT_EQ(Spec_GetBoxcarWidth(kHandle, &width), SPEC_SUCCESS);
    EXPECT_EQ(width, 0);
}

TEST_F(Settings, NullHandleOutputsAsDocumented) {
    int t = 0;
    EXPECT_EQ(Spec_GetMinSampleTime(nullptr, &t), SPEC_ERR_FAILED);
    EXPECT_EQ(t, 10);
    EXPECT_EQ(Spec_GetMaxSampleTime(nullptr, &t), SPEC_ERR_FAILED);
    EXPECT_EQ(t, -1);
    double d = 5.0;
    EXPECT_EQ(Spec_GetCalculatedDarkMaxCount(nullptr, &d), SPEC_ERR_FAILED);
    EXPECT_EQ(d, 0.0);
    EXPECT_EQ(Spec_GetMaximumIntensity(nullptr, &t), SPEC_ERR_FAILED);
    EXPECT_EQ(t, -1);
    char text[64] = "x";
    EXPECT_EQ(Spec_GetFirmwareVersion(nullptr, text), SPEC_SUCCESS);
    EXPECT_STREQ(text, "2.05") << "the firmware getter does not use its handle";
    EXPECT_EQ(Spec_GetDeviceName(nullptr, text), SPEC_ERR_FAILED);
    EXPECT_STREQ(text, "");
    unsigned short pid = 0;
    EXPECT_EQ(Spec_GetProductID(nullptr, &pid), SPEC_ERR_FAILED);
}

TEST_F(Settings, IdentityAndLimits) {
    int t = 0;
    EXPECT_EQ(Spec_GetMinSampleTime(kHandle, &t), SPEC_SUCCESS);
    EXPECT_EQ(t, 15000);
    EXPECT_EQ(Spec_GetMaxSampleTime(kHandle, &t), SPEC_SUCCESS);
    EXPECT_EQ(t, 1000000);
    EXPECT_EQ(Spec_GetMaximumIntensity(kHandle, &t), SPEC_SUCCESS);
    EXPECT_EQ(t, 65535);
    currentRecord().fDarkLevel = 1000.0;
    double d = 0;
    EXPECT_EQ(Spec_GetCalculatedDarkMaxCount(kHandle, &d), SPEC_SUCCESS);
    EXPECT_EQ(d, 64535.0);
    char name[64];
    EXPECT_EQ(Spec_GetDeviceName(kHandle, name), SPEC_SUCCESS);
    EXPECT_STREQ(name, "Olvanth Prismora Plus");
    unsigned short pid = 0;
    EXPECT_EQ(Spec_GetProductID(kHandle, &pid), SPEC_SUCCESS);
    EXPECT_EQ(pid, 9);
    unsigned char uv = 7;
    EXPECT_EQ(Spec_GetIsUV_VIS(kHandle, &uv), SPEC_SUCCESS);
    EXPECT_EQ(uv, 0) << "never for the maker's instruments";
    EXPECT_EQ(Spec_GetIntegrationTime(kHandle, &t), SPEC_SUCCESS);
    EXPECT_EQ(t, 30000);
}

TEST_F(Settings, SerialNumberOnlyWhilePresent) {
    char serial[16] = "junk";
    EXPECT_EQ(Spec_GetSerialNumber(kHandle, serial), SPEC_SUCCESS);
    EXPECT_STREQ(serial, "") << "bPresent is clear";
    currentRecord().bPresent = 1;
    EXPECT_EQ(Spec_GetSerialNumber(kHandle, serial), SPEC_SUCCESS);
    EXPECT_STREQ(serial, "SP_00012345");
}

TEST_F(Settings, UvVisFromTheFirstOceanWavelength) {
    SpecDeviceRecord& r = currentRecord();
    r.nVendorId = kOceanVendorId;
    r.nProductId = 0x1014;
    unsigned char uv = 9;
    for (auto [first, expected] : {std::pair{250.0, 1}, {250.1, 0}, {0.0, 0}, {200.0, 1}}) {
        r.pWavelengths = std::make_shared<double[]>(1);
        r.pWavelengths[0] = first;
        r.nWavelengthEntries = 1;
        EXPECT_EQ(Spec_GetIsUV_VIS(kHandle, &uv), SPEC_SUCCESS);
        EXPECT_EQ(uv, expected) << first;
    }
}

TEST_F(Settings, FlagSettersStoreAnyByte) {
    unsigned char flag = 0;
    EXPECT_EQ(Spec_SetPrismoraHighResolutionMode(2), SPEC_SUCCESS);
    EXPECT_EQ(Spec_GetPrismoraHighResolutionMode(&flag), SPEC_SUCCESS);
    EXPECT_EQ(flag, 2);
    EXPECT_EQ(Spec_SetUseDarkPixelCorrection(0x1FF), SPEC_SUCCESS);  // low byte only
    EXPECT_EQ(Spec_GetUseDarkPixelCorrection(&flag), SPEC_SUCCESS);
    EXPECT_EQ(flag, 0xFF);
}

TEST_F(Settings, DeviceSettingsCopyCarriesTheLedList) {
    SpecDeviceSettings s{};
    ASSERT_EQ(Spec_GetDeviceSettings(kHandle, &s), SPEC_SUCCESS);
    EXPECT_EQ(s.nMinSampleTime, 15000);
    EXPECT_EQ(s.fLedWavelength, 500.0);
    ASSERT_EQ(s.vLedWavelengths.pEnd - s.vLedWavelengths.pBegin, 2);
    EXPECT_EQ(s.vLedWavelengths.pBegin[0], 405.0);
    std::free(s.vLedWavelengths.pBegin);
    EXPECT_EQ(Spec_GetDeviceSettings(nullptr, &s), SPEC_ERR_FAILED);
}

TEST_F(Settings, NullOutputPointersGiveAStatusNotACrash) {
    EXPECT_EQ(Spec_GetScansToAverage(kHandle, nullptr), SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(Spec_GetDeviceSettings(kHandle, nullptr), SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(Spec_GetMinSampleTime(kHandle, nullptr), SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(Spec_GetSerialNumber(kHandle, nullptr), SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(Spec_GetNumberOfPixels(kHandle, nullptr), SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(Spec_GetFirmwareVersion(kHandle, nullptr), SPEC_ERR_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace prismora
