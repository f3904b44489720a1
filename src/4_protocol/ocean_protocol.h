// The Ocean Optics command set: initialisation, information slots (serial
// number, wavelength coefficients, hot-pixel count), the hot-pixel list, the
// link-speed query, the spectrum request and transfer, unpacking of both
// protocol families, and the integration-time and strobe commands.
//
// Commands go to the record's nCommandEndpoint, replies come from
// nReplyEndpoint, spectra from nSpectrumEndpoint (and nSpectrumEndpoint2 at
// high speed).  Operations that take a device handle use it as given and
// read the endpoints, ids and link speed of the record they are given.
//
// Statuses: 0 success, SPEC_ERR_FAILED (-1) for a null handle or buffer,
// SPEC_ERR_USB_TRANSFER (1) when a pipe write or read fails or times out.
// Nothing is retried and nothing is logged.  Callers hold SpecDeviceLock.
#pragma once

#include "2_device/device_record.h"
#include "2_device/model_tables.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace prismora {

inline constexpr uint8_t kOceanCmdInitialise = 0x01;
inline constexpr uint8_t kOceanCmdIntegrationTime = 0x02;
inline constexpr uint8_t kOceanCmdStrobe = 0x03;
inline constexpr uint8_t kOceanCmdQueryInformation = 0x05;
inline constexpr uint8_t kOceanCmdRequestSpectrum = 0x09;
inline constexpr uint8_t kOceanCmdTriggerMode = 0x0A;
inline constexpr uint8_t kOceanCmdReadHotPixels = 0x6D;
inline constexpr uint8_t kOceanCmdQueryStatus = 0xFE;

inline constexpr uint8_t kOceanSlotSerialNumber = 0x00;
inline constexpr uint8_t kOceanSlotHotPixelCount = 0x11;

inline constexpr size_t kOceanInformationReplySize = 18;  // slots other than 0
inline constexpr size_t kOceanSerialReplySize = 17;       // slot 0
inline constexpr size_t kOceanStatusReplySize = 16;
inline constexpr size_t kOceanStatusSpeedByte = 14;
inline constexpr uint8_t kOceanStatusHighSpeed = 0x80;
inline constexpr size_t kOceanHotPixelBlockSize = 64;
inline constexpr int kOceanHotPixelBlocks = 4;
inline constexpr int32_t kOceanHotPixelListSize = 128;
inline constexpr size_t kOceanFamily1FlushSize = 4097;
inline constexpr size_t kOceanHighSpeedFirstPart = 2048;

// nUsbSpeedMode values.
inline constexpr int32_t kOceanSpeedUnknown = 0;
inline constexpr int32_t kOceanSpeedFull = 1;
inline constexpr int32_t kOceanSpeedHigh = 2;

// A request waiting for a trigger reads its spectrum pipe in slices of at
// most this many (nominal) milliseconds, and between them asks whether the
// wait was ended (1_common/wait_cancel.h).
inline constexpr int kOceanTriggerSliceMs = 50;

// --- text of information replies ------------------------------------------

// The text of an 18-byte information reply: leading bytes that are not 0
// and below 0x2D (the echoed command and slot, blanks) are skipped; the text
// ends at the first 0 byte or after the 18th byte.
std::string_view oceanInformationText(std::span<const uint8_t, kOceanInformationReplySize> reply);
// Leading decimal floating-point number of a text, 0.0 when there is none.
// Independent of the process locale.
double parseOceanNumber(std::string_view text);
// Leading decimal integer of a text, 0 when there is none or it does not fit.
int32_t parseOceanInteger(std::string_view text);
// Serial number text of a 17-byte slot-0 reply: from byte 2 up to the first
// 0 byte, at most 15 characters.
std::string_view oceanSerialText(std::span<const uint8_t, kOceanSerialReplySize> reply);

// --- commands ---------------------------------------------------------------

// The initialise sequence: command 0x01 (a failed write is ignored: 0), then
// for family 1 one 4097-byte spectrum transfer read and discarded (1 when
// that read fails or comes short; the pipe is then drained as after a
// spectrum).  -1 for a null handle.
int OOInitializeDevice(const SpecDeviceRecord& record, void* handle);

// One information exchange for `slot` (0x05, slot, 0x00; 18-byte reply) and
// the text extraction; the text (NUL-terminated, cut to capacity) goes into
// `text`.  Slot 0 (the serial number) has its own exchange, OOQuerySerialNumber.
int SpecMW_QueryInformation(const SpecDeviceRecord& record, void* handle, uint8_t slot, char* text,
                            size_t capacity);

// Serial number (slot 0) of the instrument behind record->hDevice, through
// the record's endpoints, into record->szSerialNumber.  -1 without record or
// handle; 1 when the write fails; when the reply is empty, 1 if the read
// failed and 0 otherwise, the serial unchanged; else the text is stored, 0.
int OOQuerySerialNumber(SpecDeviceRecord* record);

// The four wavelength coefficients c0..c3 from slots 1..4, in order.  The
// first pipe failure ends the sequence with 1 (the entries read so far are
// stored, the rest keep their values).
int OOReadWavelengthCoefficients(const SpecDeviceRecord& record, void* handle,
                                 double (&coefficients)[4]);

// Slots of the detector corrections: the stray-light fraction, the
// nonlinearity coefficients of order 0..7 and the polynomial's order.
inline constexpr uint8_t kOceanSlotStrayLight = 0x05;
inline constexpr uint8_t kOceanSlotNonlinearityFirst = 0x06;
inline constexpr uint8_t kOceanSlotNonlinearityOrder = 0x0E;
inline constexpr int32_t kOceanNonlinearityMaxOrder = 7;
// Slot 5: the fraction of the mean light per pixel the bench scatters onto
// every pixel; a bench scattering more than this is not one.
inline constexpr double kOceanStrayLightMaxFraction = 0.05;

// A number of an information reply, whole text or nothing: false for an
// empty text, trailing characters, or a value that is not finite.
bool parseOceanNumberStrict(std::string_view text, double* value);

// Slots 5..14 into `corrections` (coefficients, order, stray-light fraction).
// The values are stored only when every slot was read and plausible: a pipe
// failure gives 1, an order outside 0..7, a text that is not a number, a
// stray-light fraction outside 0..kOceanStrayLightMaxFraction or a
// polynomial that is not within 0.5..1.5 over the detector's range
// (`fullScale` counts) gives -1; either way the stored values stay as they
// were.
int OOReadDetectorCorrections(const SpecDeviceRecord& record, void* handle, int32_t fullScale,
                              DetectorCorrections& corrections);

// The hot-pixel list (USB650 and USB325 only): the count from slot 0x11,
// then all four 64-byte blocks into `list` (kOceanHotPixelListSize
// entries).  *count is 0 first and receives the count only on success; a
// reported count above the list size is clamped to it, a negative one
// counts as 0.  -1 for a null handle, list or count; 0 with count 0 for
// other models.
int SpecMW_ReadHotPixelList(const SpecDeviceRecord& record, void* handle, uint16_t* list,
                            int32_t* count);

// The Ocean Optics spectrum request.  In a trigger mode (the record's
// nTriggerMode) the first part of the transfer is waited for up to the
// record's nTriggerTimeoutMs instead of the spectrum time-out, in slices:
// SPEC_ERR_TRIGGER_TIMEOUT when no trigger came, SPEC_ERR_TRIGGER_WAIT_ENDED
// when the wait was ended from outside.  Either way the instrument's
// waiting request is withdrawn (the trigger mode is sent again) and the
// spectrum pipes are drained of a transfer that began meanwhile, so that
// the next request reads its own spectrum.  Otherwise: the family-2 link-speed query while the
// speed is not known (a failure leaves it unknown and reads this spectrum at
// full speed), command 0x09, then the transfer into `buffer`, which must
// hold 2N+1 bytes.  -1 for a null handle or buffer or a negative N.
int OORequestSpectrum(SpecDeviceRecord& record, void* handle, uint8_t* buffer, int32_t pixelCount);

// The spectrum transfer of one request into `buffer` (2N+1 bytes): at high
// speed 2048 bytes from nSpectrumEndpoint2 and 2N-2047 from
// nSpectrumEndpoint; at full speed 2N+1 bytes from nSpectrumEndpoint.  A
// transfer too short to split (2N+1 <= 2048) is read at full speed.  Every
// read must bring all the bytes asked for: a short or failed read gives 1,
// after the spectrum pipes have been drained of what the instrument still
// sends (OODrainPipe), so that the next request never reads a leftover.
// With N = 0 (no pixel layout) the one trailing byte is read and the rest of
// the transfer drained from both spectrum pipes.
int SpecMW_ReadOceanSpectrumData(const SpecDeviceRecord& record, void* handle, uint8_t* buffer,
                                 int32_t pixelCount, bool highSpeed);

// Unpacks N pixel values from the 2N data bytes of a transfer.  Family 1:
// 128-byte blocks of 64 pixels, low bytes first, then high bytes (pixels of
// an incomplete trailing block become 0).  Family 2: little-endian words,
// then pixels 0..5 take the value of pixel 6.  Other families: nothing is
// written.
void unpackOceanSpectrum(SpecDeviceFamily family, const uint8_t* bytes, int32_t pixelCount,
                         double* values);
// The same for the family of the record.
void SpecMW_UnpackOceanSpectrum(const SpecDeviceRecord& record, void* handle, const uint8_t* bytes,
                                int32_t pixelCount, double* values);

// Integration-time command bytes: family 1 three bytes (0x02, milliseconds
// (µs + 500) / 1000 as 16-bit little-endian: its low 16 bits, the callers
// refuse a time above 65 535 ms), family 2 five bytes
// (0x02, µs as 32-bit little-endian).  Returns the number of bytes, 0 for
// other families (nothing to send).  `command` must hold 5 bytes.
size_t encodeOceanIntegrationTime(SpecDeviceFamily family, uint32_t microseconds,
                                  uint8_t* command);
// Writes the integration-time command of the record's family.  No
// range check, no discarded spectrum (the caller's).  0 (also for a family
// without the command, nothing sent), 1 when the write fails, -1 for a null
// handle.  The time becomes the basis of the spectrum time-outs.
int OOSendIntegrationTime(const SpecDeviceRecord& record, void* handle, uint32_t microseconds);

// Trigger-mode command bytes: 0x0A and the model's value for `mode`
// (SPEC_TRIGGER_*) as 16-bit little-endian.  3, or 0 for a model whose
// trigger command is not known or a mode out of range (nothing to send).
// `command` must hold 3 bytes.
size_t encodeOceanTriggerMode(const OceanTriggerCodes& codes, int mode, uint8_t* command);
// Writes the trigger-mode command for the record's model.  0, 1 when the
// write fails, -1 for a null handle, SPEC_ERR_NOT_SUPPORTED for a model
// without the command, SPEC_ERR_INVALID_ARGUMENT for a mode out of range.
// The record is not changed (the caller's).
int OOSendTriggerMode(const SpecDeviceRecord& record, void* handle, int mode);
// True when the record's model has the trigger-mode command.
bool oceanHasTriggerModes(const SpecDeviceRecord& record);

// Strobe (lamp) output: 0x03, 0xFF, 0xFF to enable, 0x03, 0x00, 0x00 to
// disable.  No pause (the caller's).  0, 1 when the write fails, -1 for a
// null handle.
int OOSetStrobe(const SpecDeviceRecord& record, void* handle, bool enable);

}  // namespace prismora
