// The report protocol of the maker's instruments (vendor 0x1C6B): one
// output report carries a command byte and two parameter bytes; the reply
// is the payload of the input reports that follow, in arrival order.
//
// Every operation is given the record of the instrument (its
// nConnectionType, model and command bytes) and the device handle.  The
// report length handed to the transport is the record's model's.  Statuses: 0; -1
// (SPEC_ERR_FAILED) for a missing handle or record where stated; -11
// (SPEC_ERR_NOT_SUPPORTED) when nConnectionType is not 0, with no report
// sent; otherwise the transport's status (1460 on a time-out, or errno).
//
// A reply that does not arrive in full is a failure: HidRequest reports the
// read's status, or 1460 when the instrument stopped before the requested
// length, so callers never decode bytes that never arrived.
//
// Callers hold SpecDeviceLock; nothing here locks.  The fixed pauses after
// commands go through the clock facility.
#pragma once

#include "2_device/device_record.h"
#include "2_device/model_tables.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace prismora {

// Command codes.
inline constexpr uint8_t kHidCmdOpen = 0x00;            // also: "no LED" with byte 2 = 1
inline constexpr uint8_t kHidCmdDeviceInfo = 0x01;
inline constexpr uint8_t kHidCmdIntegrationTime = 0x04;
inline constexpr uint8_t kHidCmdLedA = 0x41;
inline constexpr uint8_t kHidCmdLedB = 0x42;
inline constexpr uint8_t kHidCmdLedC = 0x43;
inline constexpr uint8_t kHidCmdLevelOrLampTimer = 0x45;  // LED level (15), lamp timer (17, 26)
inline constexpr uint8_t kHidCmdWavelengthCompensation = 0xAB;

inline constexpr int kHidSendAttempts = 3;
inline constexpr size_t kHidInfoReplySize = 16;

// Pauses after commands, nominal milliseconds.
inline constexpr int kHidIntegrationPauseMs = 10;
inline constexpr int kHidLedPauseMs = 50;
inline constexpr int kHidLevelPauseMs = 20;
inline constexpr int kHidLampTimerPauseMs = 20;

inline constexpr int kHidLedLevelMax = 100;
inline constexpr int kHidLedLevelOffset = 27;  // level 1..100 is sent as 28..127
inline constexpr int kHidLampTimerMax = 500;
// Product id 9 accepts wavelength compensation from this firmware on.
inline constexpr double kHidCompensationMinFirmware = 2.5;

// Report length of the record's model (9 or 65 bytes).
size_t HidReportLength(const SpecDeviceRecord& record);

// --- exchanges ---------------------------------------------------------------

// Writes the command (up to three attempts, no pause between them) and,
// for a non-zero command, reads the one-byte acknowledgement, whose value
// and read status are not examined.  0 after a successful write, else the
// last write's status; -11 for a wireless record.
int HidSendCommand(const SpecDeviceRecord& record, void* handle, uint8_t command, uint8_t param1,
                   uint8_t param2);

// Writes the command with both parameters 0 (three attempts as above) and
// reads `replyLength` payload bytes into `reply`.  0 only when the whole
// reply arrived; the read's status when it failed; 1460 when the
// instrument stopped sending before the reply was complete (the buffer is
// then not to be decoded).  -1 for a null reply buffer with a non-zero
// length; -11 for a wireless record.
int HidRequest(const SpecDeviceRecord& record, void* handle, uint8_t command, size_t replyLength,
               uint8_t* reply);

// --- information query -------------------------------------------------------

// Serial text "SP_%08lu" of reply bytes 1..3 (24-bit big-endian).
void HidFormatSerial(const uint8_t* reply, char (&serial)[16]);
// Firmware text "%d.%02d" of reply bytes 14 and 15.
void HidFormatFirmware(const uint8_t* reply, char (&firmware)[16]);

// The information query on `record` (a maker's instrument whose model the
// record already names): the model values, command 0x00, then
// command 0x01 with its 16-byte reply, which fills szSerialNumber,
// nPixelCount, nWavelengthMax and szFirmwareVersion.  -1 for no record or
// another vendor; -11 for a wireless record (model values applied); the
// failure of the 0x01 request ("GOT ERROR ON INFO" logged).
int HidSetupDeviceInfo(SpecDeviceRecord* record);

// --- spectra -----------------------------------------------------------------

// Decodes `count` pixels of a spectrum payload (2 bytes per pixel) in one
// pass: family 3 14-bit big-endian (top two bits dropped), families 4 to 9
// 16-bit little-endian; any other family writes nothing.
void HidDecodeSpectrum(SpecDeviceFamily family, const uint8_t* raw, size_t count, double* values);
// The same for the record's model.
void HidDecodeSpectrum(const SpecDeviceRecord& record, const uint8_t* raw, size_t count,
                       double* values);

// --- settings commands ---------------------------------------------------------

// Milliseconds sent for an integration time: (µs + 500) / 1000, unsigned
// 32-bit.
uint32_t HidIntegrationMilliseconds(uint32_t microseconds);

// Command 0x04.  Product id 6: the low 8 bits of the milliseconds, byte 3
// 0, no pause.  Other models: the low 16 bits (low byte first), then a
// 10 ms pause, also when refused.  Sends only; limits and storage belong to
// the caller.
int HidSendIntegrationTime(const SpecDeviceRecord& record, void* handle, uint32_t microseconds);

// Light-source selection: all LEDs off, then selector 1, 2, 3 switches LED
// A, B or C on, selector 4 the level LED of product id 15, selector 0
// nothing more, and any other selector sends command 0x00 with byte 2 = 1.
// -1 without a handle.
int HidSelectLed(const SpecDeviceRecord& record, void* handle, int selector);

// Level of the dimmable LED (product id 15 only; other models 0, nothing
// sent): clamped to 0..100, sent as 0 or level + 27, then a 20 ms pause.
// -1 without a handle.
int HidSetLedLevel(const SpecDeviceRecord& record, void* handle, int level);

// Lamp power-off timer.  Stores `value` unchanged in nLampPowerOffTime for
// every maker's model; product ids 17 and 26 send it clamped to 0..500
// (low byte, high byte); product ids 10, 13, 15, 17 and 26 then pause
// 20 ms (product id 9 and 6 do not).  0 in every case
// past the handle check (-1), also when the command failed.
int HidSetLampPowerOffTimer(SpecDeviceRecord& record, void* handle, int value);

// Leading decimal number of a firmware text ("2.05" -> 2.05, "2.50" ->
// 2.5); 0.0 when there is none.  Independent of the process locale.
double HidFirmwareNumber(std::string_view text);

// Command 0xAB with the low byte of `value`: sent on product id 9 from
// firmware 2.5 on and on product ids 10, 13, 15, 17 and 26; other models
// (and older product id 9 firmware) return 0 with nothing sent.  The value
// is stored in bWavelengthCompensation only when the command succeeded.
// -1 without a handle, -11 for a wireless record.
int HidSetWavelengthCompensation(SpecDeviceRecord& record, void* handle, int value);

}  // namespace prismora
