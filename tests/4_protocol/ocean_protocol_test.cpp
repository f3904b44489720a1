// Ocean Optics command set against a scripted backend: reply texts, the
// exact bytes of every command, the hot-pixel list, both link speeds,
// unpacking of both families.
#include "2_device/device_record.h"
#include "2_device/model_tables.h"
#include "4_protocol/ocean_protocol.h"
#include "support/ocean_device_fixture.h"
#include "3_transport/ocean_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace prismora {
namespace {

using test::FakeOceanDevice;
using test::FakeUsbBackend;
using test::informationReply;
using Lines = std::vector<std::string>;

std::array<uint8_t, kOceanInformationReplySize> replyArray(const std::vector<uint8_t>& bytes) {
    std::array<uint8_t, kOceanInformationReplySize> a{};
    std::memcpy(a.data(), bytes.data(), std::min(bytes.size(), a.size()));
    return a;
}

// --- reply texts ----------------------------------------------------------------

TEST(OceanReplyText, InformationTextsAndNumbers) {
    struct Case {
        std::vector<uint8_t> reply;
        const char* text;
        double number;
        int32_t integer;
    };
    const std::vector<uint8_t> full18(18, '7');
    const Case cases[] = {
        {informationReply(0x01, "350.12345"), "350.12345", 350.12345, 350},
        {informationReply(0x11, "3"), "3", 3.0, 3},
        {informationReply(0x02, "  -1.25e-05"), "-1.25e-05", -1.25e-05, -1},  // blanks skipped
        {informationReply(0x03, "+4.5"), "4.5", 4.5, 4},  // '+' is below 0x2D
        {informationReply(0x04, "abc"), "abc", 0.0, 0},   // no digits: 0
        {informationReply(0x04, ".5x"), ".5x", 0.5, 0},
        {informationReply(0x11, ""), "", 0.0, 0},
        {{0x05, 0x01, 0x00, '9'}, "", 0.0, 0},  // text ends at the first 0 byte
        {{0x00, '9'}, "", 0.0, 0},              // a leading 0 byte is not skipped
        {full18, "777777777777777777", 777777777777777777.0, 0},  // integer too large: 0
        {informationReply(0x11, "99999"), "99999", 99999.0, 99999},
    };
    for (const Case& c : cases) {
        const auto a = replyArray(c.reply);
        const std::string_view text = oceanInformationText(a);
        EXPECT_EQ(text, c.text);
        EXPECT_DOUBLE_EQ(parseOceanNumber(text), c.number) << c.text;
        EXPECT_EQ(parseOceanInteger(text), c.integer) << c.text;
    }
}

TEST(OceanReplyText, SerialTextFromByteTwoAtMostFifteenCharacters) {
    uint8_t reply[kOceanSerialReplySize] = {0x05, 0x00, 'U', 'S', 'B', '2', 'G', '1', '4', 0, 'x'};
    EXPECT_EQ(oceanSerialText(reply), "USB2G14");
    std::memset(reply + 2, 'A', kOceanSerialReplySize - 2);
    EXPECT_EQ(oceanSerialText(reply), std::string(15, 'A'));
    std::memset(reply, 0, sizeof reply);
    EXPECT_EQ(oceanSerialText(reply), "");
}

// --- unpacking ------------------------------------------------------------------

TEST(OceanUnpack, FamilyOneBlocksOfSixtyFourLowThenHighBytes) {
    std::vector<uint8_t> bytes(2 * 2048 + 1, 0);
    bytes[0] = 0x34;
    bytes[64] = 0x12;            // pixel 0 = 0x1234
    bytes[128] = 0xCD;           // block 1 byte 0: low byte of pixel 64
    bytes[128 + 64] = 0xAB;      // its high byte
    bytes[63] = 0x01;            // pixel 63 low
    bytes[127] = 0x02;           // pixel 63 high
    bytes[4095] = 0xFF;          // pixel 2047 high (last block, byte 127)
    std::vector<double> values(2048, -1.0);
    unpackOceanSpectrum(kFamilyOceanUsb2000, bytes.data(), 2048, values.data());
    EXPECT_EQ(values[0], 4660.0);
    EXPECT_EQ(values[63], 0x0201);
    EXPECT_EQ(values[64], 0xABCD);
    EXPECT_EQ(values[65], 0.0);
    EXPECT_EQ(values[2047], 0xFF00);

    // Pixels of an incomplete trailing block become 0, nothing beyond is read.
    std::vector<uint8_t> shortBytes(2 * 70 + 1, 0x11);
    std::vector<double> shortValues(70, -1.0);
    unpackOceanSpectrum(kFamilyOceanUsb2000, shortBytes.data(), 70, shortValues.data());
    EXPECT_EQ(shortValues[63], 0x1111);
    EXPECT_EQ(shortValues[64], 0.0);
    EXPECT_EQ(shortValues[69], 0.0);
}

TEST(OceanUnpack, FamilyTwoLittleEndianWordsWithPixelsZeroToFiveFromSix) {
    std::vector<uint8_t> bytes(2 * 3840 + 1, 0);
    for (int i = 0; i < 3840; ++i) {
        bytes[2 * i] = static_cast<uint8_t>(i & 0xFF);
        bytes[2 * i + 1] = static_cast<uint8_t>(i >> 8);
    }
    bytes[20] = 0x10;
    bytes[21] = 0x27;  // pixel 10 = 10000
    bytes[12] = 0x39;
    bytes[13] = 0x05;  // pixel 6 = 1337
    std::vector<double> values(3840, -1.0);
    unpackOceanSpectrum(kFamilyOceanUsb4000, bytes.data(), 3840, values.data());
    EXPECT_EQ(values[10], 10000.0);
    for (int i = 0; i <= 6; ++i) EXPECT_EQ(values[i], 1337.0) << i;
    EXPECT_EQ(values[7], 7.0);
    EXPECT_EQ(values[3839], 3839.0);

    // Other families write nothing.
    std::vector<double> untouched(16, -1.0);
    unpackOceanSpectrum(kFamilyNone, bytes.data(), 16, untouched.data());
    unpackOceanSpectrum(kFamilyPrismoraPlus, bytes.data(), 16, untouched.data());
    EXPECT_EQ(untouched, std::vector<double>(16, -1.0));
}

// --- command layouts -------------------------------------------------------------

TEST(OceanCommandBytes, IntegrationTimeLayoutsOfBothFamilies) {
    struct Case {
        SpecDeviceFamily family;
        uint32_t microseconds;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {kFamilyOceanUsb2000, 5000000, {0x02, 0x88, 0x13}},   // 5000 ms
        {kFamilyOceanUsb2000, 70000000, {0x02, 0x70, 0x11}},  // 70000 mod 65536 = 4464 ms
        {kFamilyOceanUsb2000, 2499, {0x02, 0x02, 0x00}},      // rounded half up
        {kFamilyOceanUsb2000, 2500, {0x02, 0x03, 0x00}},
        {kFamilyOceanUsb2000, 0xFFFFFFFFu, {0x02, 0x00, 0x00}},  // unsigned 32-bit: wraps to 0 ms
        {kFamilyOceanUsb4000, 5000000, {0x02, 0x40, 0x4B, 0x4C, 0x00}},
        {kFamilyOceanUsb4000, 10, {0x02, 0x0A, 0x00, 0x00, 0x00}},
        {kFamilyNone, 30000, {}},
        {kFamilyPrismoraPlus, 30000, {}},
    };
    for (const Case& c : cases) {
        uint8_t command[5] = {};
        const size_t n = encodeOceanIntegrationTime(c.family, c.microseconds, command);
        EXPECT_EQ(std::vector<uint8_t>(command, command + n), c.bytes) << c.microseconds;
    }
}

// --- exchanges against a scripted instrument ---------------------------------------

class OceanProtocol : public ::testing::Test {
protected:
    FakeUsbBackend backend;
    ScopedOceanBackend route{backend};

    FakeOceanDevice& current(uint16_t productId) {
        FakeOceanDevice& d = backend.add(0x2457, productId);
        test::makeCurrentOceanRecord(&d, 0x2457, productId);
        return d;
    }
};

TEST_F(OceanProtocol, InitialiseFlushesOneFamilyOneSpectrum) {
    FakeOceanDevice& usb2000 = current(0x1002);
    usb2000.queue(0x82, std::vector<uint8_t>(4097, 0));
    EXPECT_EQ(OOInitializeDevice(currentRecord(), &usb2000), 0);
    EXPECT_EQ(usb2000.lines(), (Lines{"W 02 01 00 00 00", "R 82 4097"}));
    EXPECT_EQ(OOInitializeDevice(currentRecord(), &usb2000),
              SPEC_ERR_USB_TRANSFER);  // flush read fails
    usb2000.transfers.clear();
    usb2000.queue(0x82, std::vector<uint8_t>(1000, 0));
    // A short flush: its bytes are dropped all the same.
    EXPECT_EQ(OOInitializeDevice(currentRecord(), &usb2000), 0);
    ASSERT_GE(usb2000.lines().size(), 2u);
    EXPECT_EQ(usb2000.lines()[1], "R 82 4097");
    usb2000.failWritesFrom = 0;
    usb2000.transfers.clear();
    EXPECT_EQ(OOInitializeDevice(currentRecord(), &usb2000),
              0);  // a failed write is ignored, no read
    EXPECT_EQ(usb2000.lines(), (Lines{"W 02 01 00 00 00"}));
    EXPECT_EQ(OOInitializeDevice(currentRecord(), nullptr), SPEC_ERR_FAILED);

    FakeOceanDevice& hr4000 = current(0x1012);
    EXPECT_EQ(OOInitializeDevice(currentRecord(), &hr4000), 0);
    EXPECT_EQ(hr4000.lines(), (Lines{"W 01 01 00 00 00"}));
}

TEST_F(OceanProtocol, QueryInformationAndCoefficients) {
    FakeOceanDevice& d = current(0x1022);
    const char* texts[] = {"177.5", "0.0931", "-1.1e-06", "2.25e-10"};
    for (uint8_t slot = 1; slot <= 4; ++slot) d.queue(0x81, informationReply(slot, texts[slot - 1]));
    double c[4] = {9, 9, 9, 9};
    ASSERT_EQ(OOReadWavelengthCoefficients(currentRecord(), &d, c), 0);
    EXPECT_DOUBLE_EQ(c[0], 177.5);
    EXPECT_DOUBLE_EQ(c[1], 0.0931);
    EXPECT_DOUBLE_EQ(c[2], -1.1e-06);
    EXPECT_DOUBLE_EQ(c[3], 2.25e-10);
    EXPECT_EQ(d.lines(), (Lines{"W 01 05 01 00", "R 81 18", "W 01 05 02 00", "R 81 18",
                                "W 01 05 03 00", "R 81 18", "W 01 05 04 00", "R 81 18"}));

    // The first failure ends the sequence.
    d.transfers.clear();
    d.queue(0x81, informationReply(1, "1.5"));
    EXPECT_EQ(OOReadWavelengthCoefficients(currentRecord(), &d, c), SPEC_ERR_USB_TRANSFER);
    EXPECT_DOUBLE_EQ(c[0], 1.5);
    EXPECT_EQ(d.lines().size(), 4u);

    char text[4];
    d.queue(0x81, informationReply(0x11, "12345"));
    EXPECT_EQ(SpecMW_QueryInformation(currentRecord(), &d, 0x11, text, sizeof text), 0);
    EXPECT_STREQ(text, "123");  // cut to the buffer
    EXPECT_EQ(SpecMW_QueryInformation(currentRecord(), nullptr, 1, text, sizeof text),
              SPEC_ERR_FAILED);
    EXPECT_EQ(SpecMW_QueryInformation(currentRecord(), &d, 1, nullptr, 0), SPEC_ERR_FAILED);
}

// Slots 5..14 in order: the stray-light fraction, coefficients of order 0..7,
// the order.  Stored only when every reply was read and plausible.
TEST_F(OceanProtocol, DetectorCorrectionSlotsStoredOnlyWhenWholeAndPlausible) {
    using Texts = std::vector<std::string>;
    const Texts good = {"0.0005", "1.0", "-4.5e-07", "0", "0", "0", "0", "0", "0", "1"};
    struct Case {
        const char* what;
        Texts texts;  // fewer than 10: the pipe fails after them
        int status;
    };
    auto with = [&](size_t k, const char* text) {
        Texts t = good;
        t[k] = text;
        return t;
    };
    const Case cases[] = {
        {"plausible", good, SPEC_SUCCESS},
        {"order 8", with(9, "8"), SPEC_ERR_FAILED},
        {"order -1", with(9, "-1"), SPEC_ERR_FAILED},
        {"order 1.5", with(9, "1.5"), SPEC_ERR_FAILED},
        {"coefficient not a number", with(2, "abc"), SPEC_ERR_FAILED},
        {"trailing text", with(1, "1.0x"), SPEC_ERR_FAILED},
        {"empty reply", with(0, ""), SPEC_ERR_FAILED},
        {"nan", with(1, "nan"), SPEC_ERR_FAILED},
        {"polynomial zero", with(1, "0"), SPEC_ERR_FAILED},
        {"stray light negative", with(0, "-0.001"), SPEC_ERR_FAILED},
        {"stray light above 5 %", with(0, "0.06"), SPEC_ERR_FAILED},
        {"stray light in counts", with(0, "12.5"), SPEC_ERR_FAILED},
        {"polynomial far from 1 at full scale", with(2, "-2e-05"), SPEC_ERR_FAILED},
        {"pipe fails at slot 9", Texts(good.begin(), good.begin() + 4), SPEC_ERR_USB_TRANSFER},
    };
    for (const Case& c : cases) {
        FakeOceanDevice& d = current(0x1022);
        for (size_t k = 0; k < c.texts.size(); ++k)
            d.queue(0x81, informationReply(static_cast<uint8_t>(5 + k), c.texts[k]));
        DetectorCorrections out;
        out.order = -1;
        EXPECT_EQ(OOReadDetectorCorrections(currentRecord(), &d, 65535, out), c.status) << c.what;
        if (c.status == SPEC_SUCCESS) {
            EXPECT_EQ(out.order, 1);
            EXPECT_DOUBLE_EQ(out.strayLight, 0.0005);
            EXPECT_DOUBLE_EQ(out.coefficients[0], 1.0);
            EXPECT_DOUBLE_EQ(out.coefficients[1], -4.5e-07);
            Lines expected;
            for (int slot = 5; slot <= 14; ++slot) {
                char line[32];
                std::snprintf(line, sizeof line, "W 01 05 %02x 00", slot);
                expected.push_back(line);
                expected.push_back("R 81 18");
            }
            EXPECT_EQ(d.lines(), expected);
        } else {
            EXPECT_EQ(out.order, -1) << c.what << ": nothing stored";
            EXPECT_DOUBLE_EQ(out.strayLight, 0.0) << c.what;
        }
    }
    DetectorCorrections out;
    EXPECT_EQ(OOReadDetectorCorrections(currentRecord(), nullptr, 65535, out), SPEC_ERR_FAILED);
}

TEST_F(OceanProtocol, SerialNumberQuery) {
    FakeOceanDevice& d = backend.add(0x2457, 0x1014);
    SpecDeviceRecord record;  // discovery's temporary record, not the current one
    SpecMW_ResetDeviceRecord(record);
    record.hDevice = &d;
    record.nCommandEndpoint = 0x02;
    record.nReplyEndpoint = 0x87;

    std::vector<uint8_t> reply = {0x05, 0x00, 'U', 'S', 'B', '6', '5', '0', 'X', '1', 0};
    reply.resize(17, 0);
    d.queue(0x87, reply);
    EXPECT_EQ(OOQuerySerialNumber(&record), 0);
    EXPECT_STREQ(record.szSerialNumber, "USB650X1");
    EXPECT_EQ(d.lines(), (Lines{"W 02 05 00", "R 87 17"}));

    d.queue(0x87, {}, true);  // nothing transferred, read succeeded: 0, unchanged
    EXPECT_EQ(OOQuerySerialNumber(&record), 0);
    EXPECT_EQ(OOQuerySerialNumber(&record), SPEC_ERR_USB_TRANSFER);  // read fails
    EXPECT_STREQ(record.szSerialNumber, "USB650X1");
    d.queue(0x87, std::vector<uint8_t>(17, 'Z'), false);  // failed, but bytes came
    EXPECT_EQ(OOQuerySerialNumber(&record), 0);
    EXPECT_STREQ(record.szSerialNumber, "ZZZZZZZZZZZZZZZ");
    d.failWritesFrom = 0;
    EXPECT_EQ(OOQuerySerialNumber(&record), SPEC_ERR_USB_TRANSFER);

    record.nCommandEndpoint = 0xFFFFFFFFu;  // model without a table row
    d.failWritesFrom = -1;
    EXPECT_EQ(OOQuerySerialNumber(&record), SPEC_ERR_USB_TRANSFER);
    record.hDevice = nullptr;
    EXPECT_EQ(OOQuerySerialNumber(&record), SPEC_ERR_FAILED);
    EXPECT_EQ(OOQuerySerialNumber(nullptr), SPEC_ERR_FAILED);
}

std::vector<uint8_t> hotPixelBlock(uint16_t first) {
    std::vector<uint8_t> block(64);
    for (int e = 0; e < 32; ++e) {
        const uint16_t v = static_cast<uint16_t>(first + e);
        block[2 * e] = static_cast<uint8_t>(v & 0xFF);
        block[2 * e + 1] = static_cast<uint8_t>(v >> 8);
    }
    return block;
}

TEST_F(OceanProtocol, HotPixelListReadsAllFourBlocks) {
    for (uint16_t pid : {uint16_t{0x1014}, uint16_t{0x1024}}) {
        FakeOceanDevice& d = current(pid);
        d.queue(0x87, informationReply(0x11, "3"));
        for (int b = 0; b < 4; ++b) d.queue(0x87, hotPixelBlock(static_cast<uint16_t>(0x100 * b + 5)));
        uint16_t list[kOceanHotPixelListSize];
        std::fill(std::begin(list), std::end(list), 0xEEEE);
        int32_t count = -5;
        ASSERT_EQ(SpecMW_ReadHotPixelList(currentRecord(), &d, list, &count), 0);
        EXPECT_EQ(count, 3);
        EXPECT_EQ(list[0], 5);
        EXPECT_EQ(list[2], 7);
        EXPECT_EQ(list[31], 36);
        EXPECT_EQ(list[32], 0x105);
        EXPECT_EQ(list[127], 0x305 + 31);
        EXPECT_EQ(d.lines(), (Lines{"W 02 05 11 00", "R 87 18", "W 02 6d 00 00", "R 87 64",
                                    "W 02 6d 40 00", "R 87 64", "W 02 6d 80 00", "R 87 64",
                                    "W 02 6d c0 00", "R 87 64"}));
    }
}

TEST_F(OceanProtocol, HotPixelListCountsZeroNegativeAndAboveTheList) {
    struct Case {
        const char* reported;
        int32_t count;
        size_t transfers;
    };
    const Case cases[] = {{"0", 0, 2}, {"-4", 0, 2}, {"none", 0, 2}, {"128", 128, 10},
                          {"200", 128, 10}, {"65536", 128, 10}};
    for (const Case& c : cases) {
        FakeOceanDevice& d = current(0x1014);
        d.queue(0x87, informationReply(0x11, c.reported));
        for (int b = 0; b < 4; ++b) d.queue(0x87, hotPixelBlock(static_cast<uint16_t>(100 + 32 * b)));
        // One entry beyond the list: it must stay untouched.
        uint16_t list[kOceanHotPixelListSize + 1];
        std::fill(std::begin(list), std::end(list), 0xEEEE);
        int32_t count = -5;
        ASSERT_EQ(SpecMW_ReadHotPixelList(currentRecord(), &d, list, &count), 0) << c.reported;
        EXPECT_EQ(count, c.count) << c.reported;
        EXPECT_EQ(d.transfers.size(), c.transfers) << c.reported;
        EXPECT_EQ(list[0], c.count ? 100 : 0) << c.reported;  // cleared when empty
        EXPECT_EQ(list[kOceanHotPixelListSize], 0xEEEE) << c.reported;
    }
}

TEST_F(OceanProtocol, HotPixelListOnlyOnUsb650AndUsb325AndFailures) {
    uint16_t list[kOceanHotPixelListSize] = {};
    int32_t count = -5;
    for (uint16_t pid : {uint16_t{0x1002}, uint16_t{0x1012}, uint16_t{0x1022}, uint16_t{0x101E}}) {
        FakeOceanDevice& d = current(pid);
        EXPECT_EQ(SpecMW_ReadHotPixelList(currentRecord(), &d, list, &count), 0);
        EXPECT_EQ(count, 0);
        EXPECT_TRUE(d.transfers.empty()) << std::hex << pid;
    }
    FakeOceanDevice& d = current(0x1024);
    count = -5;
    EXPECT_EQ(SpecMW_ReadHotPixelList(currentRecord(), nullptr, list, &count), SPEC_ERR_FAILED);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(SpecMW_ReadHotPixelList(currentRecord(), &d, list, &count),
              SPEC_ERR_USB_TRANSFER);  // no reply
    d.queue(0x87, informationReply(0x11, "2"));
    d.queue(0x87, hotPixelBlock(1));
    count = -5;
    EXPECT_EQ(SpecMW_ReadHotPixelList(currentRecord(), &d, list, &count),
              SPEC_ERR_USB_TRANSFER);  // block 1 missing
    EXPECT_EQ(count, 0);
}

std::vector<uint8_t> statusReply(uint8_t speed) {
    std::vector<uint8_t> reply(16, 0);
    reply[14] = speed;
    return reply;
}

TEST_F(OceanProtocol, FamilyTwoLinkSpeedDecidesTheTransferSplit) {
    struct Case {
        uint8_t speedByte;
        int32_t mode;
        Lines lines;
    };
    const Case cases[] = {
        {0x80, kOceanSpeedHigh, {"W 01 fe 00 00", "R 81 16", "W 01 09", "R 86 2048", "R 82 5633"}},
        {0x00, kOceanSpeedFull, {"W 01 fe 00 00", "R 81 16", "W 01 09", "R 82 7681"}},
        {0x40, kOceanSpeedFull, {"W 01 fe 00 00", "R 81 16", "W 01 09", "R 82 7681"}},
    };
    for (uint16_t pid : {uint16_t{0x1012}, uint16_t{0x1022}}) {
        for (const Case& c : cases) {
            FakeOceanDevice& d = current(pid);
            d.queue(0x81, statusReply(c.speedByte));
            d.queue(0x86, std::vector<uint8_t>(2048, 1));
            d.queue(0x82, std::vector<uint8_t>(c.mode == kOceanSpeedHigh ? 5633 : 7681, 2));
            d.queue(0x82, std::vector<uint8_t>(7681, 3));
            d.queue(0x86, std::vector<uint8_t>(2048, 4));
            std::vector<uint8_t> buffer(2 * 3840 + 1, 0);
            ASSERT_EQ(OORequestSpectrum(currentRecord(), &d, buffer.data(), 3840), 0);
            EXPECT_EQ(currentRecord().nUsbSpeedMode, c.mode);
            EXPECT_EQ(d.lines(), c.lines);
            if (c.mode == kOceanSpeedHigh) {
                EXPECT_EQ(buffer[2047], 1);
                EXPECT_EQ(buffer[2048], 2);
                EXPECT_EQ(buffer[7680], 2);
            }
            // The speed is asked once per record.
            d.transfers.clear();
            ASSERT_EQ(OORequestSpectrum(currentRecord(), &d, buffer.data(), 3840), 0);
            EXPECT_EQ(d.lines().front(), "W 01 09");
        }
    }
}

TEST_F(OceanProtocol, FailedLinkSpeedQueryIsRepeatedAndReadsAtFullSpeed) {
    FakeOceanDevice& d = current(0x1022);
    std::vector<uint8_t> buffer(2 * 3840 + 1, 0);
    d.queue(0x82, std::vector<uint8_t>(7681, 0));  // no status reply queued
    ASSERT_EQ(OORequestSpectrum(currentRecord(), &d, buffer.data(), 3840), 0);
    EXPECT_EQ(currentRecord().nUsbSpeedMode, kOceanSpeedUnknown);
    EXPECT_EQ(d.lines(), (Lines{"W 01 fe 00 00", "R 81 16", "W 01 09", "R 82 7681"}));

    d.transfers.clear();
    d.queue(0x81, statusReply(0x80));
    d.queue(0x86, std::vector<uint8_t>(2048, 0));
    d.queue(0x82, std::vector<uint8_t>(5633, 0));
    ASSERT_EQ(OORequestSpectrum(currentRecord(), &d, buffer.data(), 3840), 0);
    EXPECT_EQ(currentRecord().nUsbSpeedMode, kOceanSpeedHigh);
    EXPECT_EQ(d.lines(), (Lines{"W 01 fe 00 00", "R 81 16", "W 01 09", "R 86 2048", "R 82 5633"}));

    // A failed write of the status query also leaves the speed unknown.
    FakeOceanDevice& e = current(0x1012);
    e.failWritesFrom = 0;
    EXPECT_EQ(OORequestSpectrum(currentRecord(), &e, buffer.data(), 3840),
              SPEC_ERR_USB_TRANSFER);  // 0x09 fails too
    EXPECT_EQ(currentRecord().nUsbSpeedMode, kOceanSpeedUnknown);
    EXPECT_EQ(e.lines(), (Lines{"W 01 fe 00 00", "W 01 09"}));
}

TEST_F(OceanProtocol, FamilyOneSpectrumRequestAndTransferFailures) {
    for (uint16_t pid : {uint16_t{0x1002}, uint16_t{0x1014}, uint16_t{0x1024}}) {
        FakeOceanDevice& d = current(pid);
        d.queue(0x82, std::vector<uint8_t>(4097, 7));
        std::vector<uint8_t> buffer(4097, 0);
        ASSERT_EQ(OORequestSpectrum(currentRecord(), &d, buffer.data(), 2048), 0);
        EXPECT_EQ(buffer[4096], 7);
        EXPECT_EQ(d.lines(), (Lines{"W 02 09", "R 82 4097"}));
        EXPECT_EQ(currentRecord().nUsbSpeedMode, kOceanSpeedUnknown);  // not asked on family 1
        EXPECT_EQ(OORequestSpectrum(currentRecord(), &d, buffer.data(), 2048),
                  SPEC_ERR_USB_TRANSFER);  // silent
        d.failWritesFrom = 0;
        d.transfers.clear();
        EXPECT_EQ(OORequestSpectrum(currentRecord(), &d, buffer.data(), 2048),
                  SPEC_ERR_USB_TRANSFER);
        EXPECT_EQ(d.lines(), (Lines{"W 02 09"}));
    }
    std::vector<uint8_t> buffer(4097, 0);
    EXPECT_EQ(OORequestSpectrum(currentRecord(), nullptr, buffer.data(), 2048), SPEC_ERR_FAILED);
    EXPECT_EQ(SpecMW_ReadOceanSpectrumData(currentRecord(), nullptr, buffer.data(), 2048, false),
              SPEC_ERR_FAILED);

    // High speed: the first part's failure ends the transfer; after any
    // failure both spectrum pipes are drained (one read each when nothing
    // more comes).
    FakeOceanDevice& hr = current(0x1012);
    std::vector<uint8_t> big(7681, 0);
    EXPECT_EQ(SpecMW_ReadOceanSpectrumData(currentRecord(), &hr, big.data(), 3840, true),
              SPEC_ERR_USB_TRANSFER);
    EXPECT_EQ(hr.lines(), (Lines{"R 86 2048", "R 86 16384", "R 82 16384"}));
    hr.queue(0x86, std::vector<uint8_t>(2048, 0));
    hr.transfers.clear();
    EXPECT_EQ(SpecMW_ReadOceanSpectrumData(currentRecord(), &hr, big.data(), 3840, true),
              SPEC_ERR_USB_TRANSFER);
    EXPECT_EQ(hr.lines(), (Lines{"R 86 2048", "R 82 5633", "R 86 16384", "R 82 16384"}));
    // A part that arrives short fails as well, and the drain reads on
    // until a read brings nothing.
    hr.queue(0x86, std::vector<uint8_t>(2048, 0));
    hr.queue(0x82, std::vector<uint8_t>(3840, 0));
    hr.queue(0x82, std::vector<uint8_t>(5633, 0));
    hr.transfers.clear();
    EXPECT_EQ(SpecMW_ReadOceanSpectrumData(currentRecord(), &hr, big.data(), 3840, true),
              SPEC_ERR_USB_TRANSFER);
    EXPECT_EQ(hr.lines(), (Lines{"R 86 2048", "R 82 5633", "R 86 16384", "R 82 16384",
                                 "R 82 16384"}));
    // The short pipe's first drain read waits as long as a spectrum may
    // take (the requested transfer may still be on its way); the others
    // only the quiet time.
    ASSERT_EQ(hr.transfers.size(), 5u);
    EXPECT_EQ(hr.transfers[2].timeoutMs, kOceanDrainQuietMs);
    EXPECT_EQ(hr.transfers[3].timeoutMs,
              oceanSpectrumTimeoutMs(&hr, currentRecord().vChannels[0].nChannelSampleTime));
    EXPECT_EQ(hr.transfers[4].timeoutMs, kOceanDrainQuietMs);

    // A transfer too short to split is read whole: USB2000+ (N = 0) reads one
    // byte, then drops the rest of whatever transfer it sends from both pipes.
    FakeOceanDevice& plus = current(0x101E);
    plus.queue(0x82, {0});
    uint8_t one = 0;
    EXPECT_EQ(SpecMW_ReadOceanSpectrumData(currentRecord(), &plus, &one, 0, true), 0);
    EXPECT_EQ(plus.lines(), (Lines{"R 82 1", "R 82 16384", "R 86 16384"}));
}

TEST_F(OceanProtocol, SpectrumTransfersUseTheIntegrationTimeOut) {
    FakeOceanDevice& d = current(0x1012);
    currentRecord().nUsbSpeedMode = kOceanSpeedHigh;
    ASSERT_EQ(OOSendIntegrationTime(currentRecord(), &d, 3000000), 0);  // 3 s
    std::vector<uint8_t> buffer(7681, 0);
    d.queue(0x86, std::vector<uint8_t>(2048, 0));
    d.queue(0x82, std::vector<uint8_t>(5633, 0));
    ASSERT_EQ(OORequestSpectrum(currentRecord(), &d, buffer.data(), 3840), 0);
    ASSERT_EQ(d.transfers.size(), 4u);
    EXPECT_EQ(d.transfers[1].timeoutMs, kOceanCommandTimeoutMs);  // the request
    EXPECT_EQ(d.transfers[2].timeoutMs, 2 * 3000 + kOceanTransferAllowanceMs);
    EXPECT_EQ(d.transfers[3].timeoutMs, 2 * 3000 + kOceanTransferAllowanceMs);

    // The record's active channel time counts when it is longer and the
    // record holds the handle; a record of another handle adds nothing.
    currentRecord().vChannels[0].nChannelSampleTime = 5000000;  // 5 s
    for (const bool holdsHandle : {true, false}) {
        SpecDeviceRecord record = currentRecord();
        if (!holdsHandle) record.hDevice = nullptr;
        d.transfers.clear();
        d.queue(0x86, std::vector<uint8_t>(2048, 0));
        d.queue(0x82, std::vector<uint8_t>(5633, 0));
        ASSERT_EQ(OORequestSpectrum(record, &d, buffer.data(), 3840), 0);
        ASSERT_EQ(d.transfers.size(), 3u);  // the request and the two parts
        const int expected = holdsHandle ? 2 * 5000 + kOceanTransferAllowanceMs
                                         : 2 * 3000 + kOceanTransferAllowanceMs;
        EXPECT_EQ(d.transfers[1].timeoutMs, expected) << holdsHandle;
        EXPECT_EQ(d.transfers[2].timeoutMs, expected) << holdsHandle;
    }
}

TEST_F(OceanProtocol, IntegrationTimeAndStrobeCommandsWriteTheExactBytes) {
    FakeOceanDevice& usb2000 = current(0x1002);
    EXPECT_EQ(OOSendIntegrationTime(currentRecord(), &usb2000, 100000), 0);
    EXPECT_EQ(OOSetStrobe(currentRecord(), &usb2000, true), 0);
    EXPECT_EQ(OOSetStrobe(currentRecord(), &usb2000, false), 0);
    EXPECT_EQ(usb2000.lines(), (Lines{"W 02 02 64 00", "W 02 03 ff ff", "W 02 03 00 00"}));
    EXPECT_EQ(expectedOceanIntegrationTime(&usb2000, 0), 100000u);

    FakeOceanDevice& usb4000 = current(0x1022);
    EXPECT_EQ(OOSendIntegrationTime(currentRecord(), &usb4000, 65535000), 0);
    EXPECT_EQ(OOSetStrobe(currentRecord(), &usb4000, true), 0);
    EXPECT_EQ(usb4000.lines(), (Lines{"W 01 02 18 fc e7 03", "W 01 03 ff ff"}));
    usb4000.failWritesFrom = 2;
    EXPECT_EQ(OOSendIntegrationTime(currentRecord(), &usb4000, 20000), SPEC_ERR_USB_TRANSFER);
    EXPECT_EQ(expectedOceanIntegrationTime(&usb4000, 0), 65535000u);  // may still be the long one
    EXPECT_EQ(OOSetStrobe(currentRecord(), &usb4000, false), SPEC_ERR_USB_TRANSFER);

    FakeOceanDevice& plus = current(0x101E);  // family 0: no integration command
    EXPECT_EQ(OOSendIntegrationTime(currentRecord(), &plus, 30000), 0);
    EXPECT_EQ(OOSetStrobe(currentRecord(), &plus, true), 0);
    EXPECT_EQ(plus.lines(), (Lines{"W 01 03 ff ff"}));

    EXPECT_EQ(OOSendIntegrationTime(currentRecord(), nullptr, 30000), SPEC_ERR_FAILED);
    EXPECT_EQ(OOSetStrobe(currentRecord(), nullptr, true), SPEC_ERR_FAILED);
}

TEST_F(OceanProtocol, UnpackFollowsTheCurrentFamily) {
    FakeOceanDevice& d = current(0x1022);
    std::vector<uint8_t> bytes(2 * 3840 + 1, 0);
    bytes[12] = 9;
    std::vector<double> values(3840, -1.0);
    SpecMW_UnpackOceanSpectrum(currentRecord(), &d, bytes.data(), 3840, values.data());
    EXPECT_EQ(values[0], 9.0);
    SpecMW_UnpackOceanSpectrum(currentRecord(), nullptr, bytes.data(), 3840,
                               values.data());  // family 0
    EXPECT_EQ(values[0], 9.0);
}

}  // namespace
}  // namespace prismora
