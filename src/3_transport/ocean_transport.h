// Bulk-USB access to the Ocean Optics instruments: opening a candidate with
// the vendor check, the device and string descriptors, pipe transfers with
// finite time-outs, and closing.
//
// Handles.  On this platform one backend handle stands for an opened
// instrument (the interface is claimed on it).  OOOpenInterface hands the
// same value out as the "file" handle and as the USB handle, so that a
// record's hDeviceFile and hDevice both hold it: code that tests either for
// null keeps working, and OOCloseInterface releases the instrument exactly
// once, however many of the two fields hold it.
//
// Time-outs.  Every transfer has one (the instrument may stop answering
// while the device lock is held).  Command and reply transfers get
// kOceanCommandTimeoutMs; spectrum transfers get oceanSpectrumTimeoutMs(),
// which covers the integration time the instrument was last given (or the
// caller's channel time, when longer) plus the transfer.  A transfer that
// times out fails like any other pipe failure.
//
// All calls come from code that holds SpecDeviceLock; nothing here locks.
#pragma once

#include "2_device/device_record.h"
#include "3_transport/usb_backend.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace prismora {

// Status of OOReadDescriptors when the device descriptor cannot be read.
inline constexpr int kOceanDescriptorUnreadable = static_cast<int>(0x80009999u);

inline constexpr size_t kUsbDeviceDescriptorSize = 18;
// String descriptors: a cleared buffer of this size, at most
// kOceanStringRequestSize bytes requested, text cut to kOceanStringMaxChars.
inline constexpr size_t kOceanStringBufferSize = 128;
inline constexpr size_t kOceanStringRequestSize = 64;
inline constexpr size_t kOceanStringMaxChars = 33;

// Nominal time-out of command writes, command replies and descriptor reads.
inline constexpr int kOceanCommandTimeoutMs = 1000;
// Allowance for moving one spectrum across the bus, on top of the
// integration time, with ample margin (a 7681-byte full-speed transfer
// takes a few milliseconds).
inline constexpr int kOceanTransferAllowanceMs = 1000;
// Integration time assumed while none has been sent to the instrument (the
// record's reset value of a channel's sample time).
inline constexpr uint32_t kOceanDefaultIntegrationUs = 30000;

// The 18-byte standard device descriptor.
struct UsbDeviceDescriptor {
    uint8_t bytes[kUsbDeviceDescriptorSize] = {};
    size_t received = 0;  // bytes the instrument actually returned

    uint8_t bLength() const { return bytes[0]; }
    uint16_t idVendor() const { return static_cast<uint16_t>(bytes[8] | (bytes[9] << 8)); }
    uint16_t idProduct() const { return static_cast<uint16_t>(bytes[10] | (bytes[11] << 8)); }
    uint8_t iManufacturer() const { return bytes[14]; }
    uint8_t iProduct() const { return bytes[15]; }
    // True when the instrument returned a whole descriptor of length 18.
    bool complete() const {
        return received >= kUsbDeviceDescriptorSize && bLength() == kUsbDeviceDescriptorSize;
    }
};

// --- opening and closing --------------------------------------------------

// Opens candidate `index` (0, 1, ...: the attached instruments of vendor
// 0x2457 in enumeration order), reads its device descriptor and keeps it
// only when idVendor is 0x2457.  True with the handle stored into the out
// parameters that are given; false with nothing left open.  When neither out
// parameter is given nobody could close the handle, so it is closed again
// (the result still tells whether the candidate exists).
bool OOOpenInterface(int index, void** fileHandle, void** usbHandle);

// Releases the record's instrument once (hDevice, and hDeviceFile when it is
// a different handle) and sets both fields to null.  A null record or a
// record without handles does nothing.
void OOCloseInterface(SpecDeviceRecord* record);

// --- descriptors ------------------------------------------------------------

// Reads the device descriptor (type 1, index 0, language 0x0409, 18 bytes).
// Also the presence test: true when the instrument answered.  Bytes not
// returned are left 0.  `descriptor` may be null.
bool OOReadDeviceDescriptor(void* handle, UsbDeviceDescriptor* descriptor);

// Fills nVendorId, nProductId, nPixelCount, szDeviceName, szFirmwareVersion
// and szProductText from the descriptors.  0; -1 without record or handle;
// kOceanDescriptorUnreadable when the device descriptor cannot be read; 0
// with nothing changed when the descriptor is not 18 bytes long.  A string
// descriptor that cannot be read (or has index 0, i.e. does not exist)
// leaves its fields unchanged.
int OOReadDescriptors(SpecDeviceRecord* record);

// Text of a string descriptor buffer (kOceanStringBufferSize bytes, read as
// little-endian 16-bit units): starts at the second unit when the first is
// above 255 (length and type bytes present), else at the first; ends at the
// first 0 unit; units outside 7-bit ASCII become blanks; at most
// kOceanStringMaxChars characters.
std::string decodeOceanStringDescriptor(const uint8_t* buffer);

// Manufacturer text: the part before the first blank becomes szDeviceName,
// the rest szFirmwareVersion (cut to its width).  Without a blank the whole
// text is the name and the firmware text becomes empty.
void applyOceanManufacturerText(SpecDeviceRecord& record, std::string_view text);
// Product text: the part before the last blank (the whole text when there is
// no blank), at most kOceanStringMaxChars characters, into szProductText.
void applyOceanProductText(SpecDeviceRecord& record, std::string_view text);

// --- pipes ------------------------------------------------------------------

// Synchronous bulk write of `length` bytes to `endpoint` (an OUT address).
// False on failure, time-out included, and for an endpoint value that is
// not a pipe address (0, or above 0xFF such as the all-bits-set "no pipe").
bool OOWritePipe(void* handle, uint32_t endpoint, const uint8_t* data, size_t length,
                 int timeoutMs = kOceanCommandTimeoutMs);

// Synchronous bulk read of up to `length` bytes from `endpoint` (an IN
// address).  *transferred (may be null) receives the bytes stored, also on
// failure.  Same failures as OOWritePipe.
bool OOReadPipe(void* handle, uint32_t endpoint, uint8_t* buffer, size_t length,
                size_t* transferred, int timeoutMs = kOceanCommandTimeoutMs);

// Reads and drops what an IN pipe still holds or is still sending (the rest
// of a transfer that came short or late): the first read waits up to
// `firstWaitMs`, the later ones kOceanDrainQuietMs (nominal); the drain
// ends at the first read that brings nothing, after at most
// kOceanDrainMaxReads reads of kOceanDrainReadSize bytes.  Returns the
// number of bytes dropped.
inline constexpr int kOceanDrainQuietMs = 50;
inline constexpr int kOceanDrainMaxReads = 16;
inline constexpr size_t kOceanDrainReadSize = 16384;  // whole packets at 64 and 512 bytes
size_t OODrainPipe(void* handle, uint32_t endpoint, int firstWaitMs);

// --- time-outs of spectrum transfers ----------------------------------------

// Remembers the integration time last sent to the instrument behind
// `handle` (µs).  Called by the integration-time command.
void noteOceanIntegrationTime(void* handle, uint32_t microseconds);
// Integration time the instrument behind `handle` is expected to use: the
// longer of the last one sent to it and `channelTimeUs`, the time the
// caller's record holds for its active channel (0 when it has none or does
// not hold this handle); kOceanDefaultIntegrationUs when neither is known.
uint32_t expectedOceanIntegrationTime(void* handle, uint32_t channelTimeUs);
// Nominal time-out of one spectrum transfer: two integration periods (the
// instrument may finish the running one before starting the requested one)
// plus kOceanTransferAllowanceMs.
int oceanSpectrumTimeoutMs(void* handle, uint32_t channelTimeUs);

// --- backend ---------------------------------------------------------------

// The backend all of the above goes through: transport::usb(), unless a
// scoped override (tests) is active.
transport::UsbBackend& oceanUsb();

// Routes the Ocean Optics transport to another backend while alive (a
// scripted backend in tests).  Not nestable across threads; one at a time.
class ScopedOceanBackend {
public:
    explicit ScopedOceanBackend(transport::UsbBackend& backend);
    ~ScopedOceanBackend();
    ScopedOceanBackend(const ScopedOceanBackend&) = delete;
    ScopedOceanBackend& operator=(const ScopedOceanBackend&) = delete;

private:
    transport::UsbBackend* previous_;
};

}  // namespace prismora
