// What an instrument kind does, as the layers above ask for it: the presence
// test, requesting and decoding a spectrum, the dark level, how raw pixels
// become the reported ones, wavelengths, the integration time, the light
// source, the LED level, the lamp timer and wavelength compensation.  There
// is one implementation per kind: the maker's report protocol over HID and
// the Ocean Optics command set over bulk pipes.  Discovery chooses it once
// (by the model's row) and the record holds it; acquisition, controls and
// calibration call it and never ask which vendor they talk to.
//
// Every operation is given the record and the device handle (used as
// given, as by the protocol functions underneath).  Statuses are those of
// the protocol functions: 0, -1 for a missing handle or buffer, the
// transport's failures.  Callers hold SpecDeviceLock.
#pragma once

#include "2_device/device_record.h"
#include "2_device/model_tables.h"

#include <cstdint>
#include <optional>

namespace prismora {

// How the raw pixels of a decoded spectrum become the reported ones.
enum class UsablePixels : uint8_t {
    // The reported pixels follow one another from nFirstUsablePixel.
    FromFirstUsable,
    // The raw pixels are rebinned onto the model's wavelength grid when
    // there are more raw pixels than reported ones.
    RebinnedToGrid,
};

// The pixels a spectrum's dark level is the mean of, and the highest level
// taken (none: the mean as it is).
struct DarkPixels {
    PixelWindow window{};
    std::optional<double> cap{};
};

class InstrumentProtocol {
public:
    virtual ~InstrumentProtocol() = default;

    virtual InstrumentKind kind() const = 0;

    // --- spectra ---------------------------------------------------------

    // True while the record's instrument is attached.
    virtual bool present(const SpecDeviceRecord& record, void* handle) const = 0;
    // One spectrum request of `rawPixelCount` pixels into `buffer` (2N+1
    // bytes), the dark command when the kind has one and `dark` is set.  On
    // success all 2N data bytes arrived.
    virtual int requestSpectrum(SpecDeviceRecord& record, void* handle, uint8_t* buffer,
                                int32_t rawPixelCount, bool dark) const = 0;
    // Counts of `rawPixelCount` pixels from the bytes of one request.
    virtual void decodeSpectrum(const SpecDeviceRecord& record, const uint8_t* bytes,
                                int32_t rawPixelCount, double* values) const = 0;
    // The dark pixels of the record's model: the maker's window found in the
    // wavelength table (nDarkPixelStart, nDarkPixelCount), its level capped
    // at 5000 counts; the Ocean Optics model's fixed window from its row.
    virtual DarkPixels darkPixels(const SpecDeviceRecord& record) const = 0;
    // True when the model keeps a fixed offset after the dark level was
    // taken off and is not clamped at 0 (the maker's 16-bit models).
    virtual bool keepsDarkOffset(const SpecDeviceRecord& record) const = 0;
    virtual UsablePixels usablePixels() const = 0;
    // The record's nPixelCount usable wavelengths into `out`.
    virtual int wavelengths(SpecDeviceRecord& record, void* handle, double* out) const = 0;

    // --- controls --------------------------------------------------------

    // Sends an integration time (µs); an Ocean Optics instrument then has
    // one spectrum read and discarded.  SPEC_ERR_INVALID_ARGUMENT for a time
    // the model's command cannot carry (nothing sent).
    virtual int sendIntegrationTime(SpecDeviceRecord& record, void* handle,
                                    uint32_t microseconds) const = 0;
    // Light source: the maker's LED selector (0 none, 1..3 LED A..C, 4 the
    // dimmable LED), the Ocean Optics strobe (on for 1) with its pause.
    virtual int selectLight(SpecDeviceRecord& record, void* handle, int selector) const = 0;
    // The dimmable LED's level: stored as nLedIntensity and sent where the
    // kind has one; 0 with nothing done otherwise.
    virtual int setLedLevel(SpecDeviceRecord& record, void* handle, int level) const = 0;
    // The LED level the record holds, when the kind has one (*level is
    // left as it is otherwise).
    virtual void ledLevel(const SpecDeviceRecord& record, int* level) const = 0;
    virtual int setLampPowerOffTimer(SpecDeviceRecord& record, void* handle, int value) const = 0;
    virtual int setWavelengthCompensation(SpecDeviceRecord& record, void* handle,
                                          uint8_t value) const = 0;

    // --- measurement channels ----------------------------------------------

    // The light-source selector of the LED channel (4) for the LED of
    // `ledWavelength`: the second of the model's two LEDs (3) when that is
    // its wavelength, else the first (2); the dimmable LED (4); 0 for a
    // model without LEDs.
    virtual int ledSelector(const SpecDeviceRecord& record, double ledWavelength) const = 0;
    // True when the intensity channels (3 and 4) share the lamp with the
    // absorbance channels (1 and 2), whose samples are then forgotten when
    // channel 3 or 4 becomes active or calibrated.
    virtual bool intensityChannelsShareTheLamp(const SpecDeviceRecord& record) const = 0;
    // Integration time (ms) of a dark sample taken for `requestedMs`.
    virtual int darkSampleTimeMs(const SpecDeviceRecord& record, int requestedMs) const = 0;

    // --- triggers ------------------------------------------------------------

    // Sends trigger mode `mode` (SPEC_TRIGGER_*); the record is the caller's
    // to update.  SPEC_ERR_NOT_SUPPORTED for a kind or model without trigger
    // modes (nothing sent).
    virtual int sendTriggerMode(SpecDeviceRecord& record, void* handle, int mode) const = 0;
    // True when the record's model has trigger modes.
    virtual bool hasTriggerModes(const SpecDeviceRecord& record) const = 0;
};

// The two implementations (process-wide, stateless).
const InstrumentProtocol& makerHidProtocol();
const InstrumentProtocol& oceanOpticsProtocol();
const InstrumentProtocol& protocolForKind(InstrumentKind kind);

// The protocol of a vendor/product pair: the kind of its row; a pair
// without a row by its vendor (the maker's id, else Ocean Optics).
const InstrumentProtocol& protocolForModel(uint16_t vendorId, uint16_t productId);

// The protocol the record holds (discovery put it there), or for a record
// that holds none the protocol of its model.
const InstrumentProtocol& protocolOf(const SpecDeviceRecord& record);

}  // namespace prismora
