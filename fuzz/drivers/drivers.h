// The fuzz drivers: each runs one part of the library that parses device
// input against the instrument of a Source (fuzz_source.h), the way the
// library's own callers use it, and checks what must hold whatever the
// instrument sent.  A broken invariant aborts (a finding, like a crash).
//
// Every driver starts and ends with an empty current-device record.
#pragma once

#include "support/fuzz_source.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace prismora::fuzz {

using Driver = void (*)(Source&);

// HidSetupDeviceInfo: the 16-byte device-information reply (serial number,
// pixel count, wavelength limits, firmware), then the wavelength
// compensation decision that parses the firmware text.
void driveHidInfo(Source& source);
// BuildWavelengthArray: the 16- and 32-bit wavelength tables, their
// verification and the usable range, then the copies handed out.
void driveHidWavelengths(Source& source);
// SpecMW_ReadSpectra on a maker's instrument: both spectrum decodings, the
// dark window and the usable-pixel shift over record values that earlier
// device replies set.
void driveHidSpectrum(Source& source);
// Information slots: serial number, coefficients, hot-pixel count and the
// hot-pixel blocks; the text extraction and number parsing directly too.
void driveOceanInformation(Source& source);
// Opening with the vendor check, the device descriptor, the manufacturer
// and product string descriptors and their texts.
void driveOceanDescriptors(Source& source);
// Initialisation (hot-pixel list) and SpecMW_ReadSpectra on an Ocean Optics
// instrument: the status reply (link speed), both unpack layouts, hot-pixel
// repair, the coefficient replies and the rebinning onto the output grid.
void driveOceanSpectrum(Source& source);
// The per-pixel steps with device-supplied lists and calibration: hot-pixel
// runs, dark window, smoothing and the rebinning over any polynomial.
void driveSpectrumProcessing(Source& source);
// A whole connection through the exports: discovery, information,
// wavelengths, spectra, initialisation, channels, dark and reference
// samples, calibrated spectra and single values, the sample time search, a
// collection step, the store, the connection state and termination.
void driveConnection(Source& source);

struct NamedDriver {
    const char* name;
    Driver driver;
};

inline constexpr NamedDriver kDrivers[] = {
    {"hid_info", driveHidInfo},
    {"hid_wavelengths", driveHidWavelengths},
    {"hid_spectrum", driveHidSpectrum},
    {"ocean_information", driveOceanInformation},
    {"ocean_descriptors", driveOceanDescriptors},
    {"ocean_spectrum", driveOceanSpectrum},
    {"spectrum_processing", driveSpectrumProcessing},
    {"connection", driveConnection},
};

// Aborts with a message when an invariant does not hold.
#define PRISMORA_FUZZ_CHECK(condition)                                                       \
    do {                                                                                     \
        if (!(condition)) {                                                                  \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                    \
        }                                                                                    \
    } while (0)

}  // namespace prismora::fuzz
