// A whole connection through the exported interface, against an instrument
// whose every reply comes from the source: what a host program does, from
// discovery to termination.
#include "drivers/driver_support.h"
#include "drivers/drivers.h"

#include "PrismoraSDK.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace prismora::fuzz {
namespace {

struct Instrument {
    uint16_t vendorId;
    uint16_t productId;
};

constexpr Instrument kInstruments[] = {
    {kMakerVendor, 6},       {kMakerVendor, 9},       {kMakerVendor, 10},
    {kMakerVendor, 13},      {kMakerVendor, 15},      {kMakerVendor, 17},
    {kMakerVendor, 26},      {kOceanVendor, 0x1002},  {kOceanVendor, 0x1012},
    {kOceanVendor, 0x1014},  {kOceanVendor, 0x101E},  {kOceanVendor, 0x1022},
    {kOceanVendor, 0x1024},
};

constexpr int kAccessCode = 47056;

bool acceptable(int status) {
    return status == SPEC_SUCCESS || (status < 0 && status >= SPEC_ERR_NOT_SUPPORTED) ||
           status == SPEC_ERR_USB_TRANSFER || status == SPEC_ERR_TIMEOUT ||
           (status > 1 && status < 200);
}

}  // namespace

void driveConnection(Source& source) {
    Session session;
    const Instrument instrument = kInstruments[source.choose(1) % std::size(kInstruments)];
    Spec_SetPrismoraHighResolutionMode(source.choose(1) & 1);
    source.plugIn(instrument.vendorId, instrument.productId);

    void* handles[1] = {nullptr};
    int found = 1;
    const int discovery = Spec_GetDevices(kAccessCode, nullptr, 0, handles, &found);
    PRISMORA_FUZZ_CHECK(acceptable(discovery));
    PRISMORA_FUZZ_CHECK(found == 0 || found == 1);
    void* device = handles[0];
    if (discovery != SPEC_SUCCESS || found != 1 || device == nullptr) {
        PRISMORA_FUZZ_CHECK(SpecExt_TerminateCurrentDevice() == SPEC_SUCCESS);
        return;
    }

    char text[SPEC_DEVICE_NAME_SIZE];
    PRISMORA_FUZZ_CHECK(Spec_GetSerialNumber(device, text) == SPEC_SUCCESS);
    PRISMORA_FUZZ_CHECK(std::find(text, text + SPEC_SERIAL_NUMBER_SIZE, '\0') !=
                        text + SPEC_SERIAL_NUMBER_SIZE);
    PRISMORA_FUZZ_CHECK(Spec_GetDeviceName(device, text) == SPEC_SUCCESS);
    PRISMORA_FUZZ_CHECK(Spec_GetFirmwareVersion(device, text) == SPEC_SUCCESS);
    int pixels = -1;
    PRISMORA_FUZZ_CHECK(Spec_GetNumberOfPixels(device, &pixels) == SPEC_SUCCESS);
    PRISMORA_FUZZ_CHECK(pixels >= 0 && pixels <= 0xFFFF);
    const size_t size = static_cast<size_t>(std::max(pixels, 1));
    std::vector<double> wavelengths(size, 0.0);
    std::vector<double> values(size, 0.0);
    PRISMORA_FUZZ_CHECK(acceptable(Spec_GetWavelengths(device, wavelengths.data())));
    PRISMORA_FUZZ_CHECK(Spec_SetScansToAverage(device, 1) == SPEC_SUCCESS);
    PRISMORA_FUZZ_CHECK(acceptable(Spec_GetSpectra(device, values.data())));
    PRISMORA_FUZZ_CHECK(acceptable(Spec_GetDarkSpectra(device, values.data())));
    PRISMORA_FUZZ_CHECK(acceptable(Spec_SetIntegrationTime(device, 50000)));

    // Initialisation without the collection thread: the Ocean Optics
    // start-up and hot-pixel list run here, collection steps below.
    PRISMORA_FUZZ_CHECK(acceptable(initialiseWithoutCollection(device)));

    PRISMORA_FUZZ_CHECK(acceptable(Spec_SetActiveChannel(device, 1)));
    SpecHLSampleParams params{};
    params.nSampleTime = 50;
    params.nWavelengthSmoothing = 1;
    params.nSamplesToAverage = 1;
    params.fWavelengthRangeMin = 300.0;
    params.fWavelengthRangeMax = 1000.0;
    PRISMORA_FUZZ_CHECK(acceptable(SpecHL_TakeDarkSample(device, &params, true, true)));
    PRISMORA_FUZZ_CHECK(acceptable(SpecHL_SetRefSample(device, &params, true)));
    int count = pixels;
    PRISMORA_FUZZ_CHECK(
        acceptable(SpecHL_GetCalibratedSpectra(device, &params, true, 0, values.data(), &count)));
    PRISMORA_FUZZ_CHECK(count >= 0 && count <= std::max(pixels, 0));
    const double requested[] = {400.0, 550.5, 700.0, std::nan("")};
    double single[std::size(requested)] = {};
    PRISMORA_FUZZ_CHECK(acceptable(SpecHL_GetCalibratedSingleValues(
        device, &params, true, 0, requested, static_cast<int>(std::size(requested)), single)));
    PRISMORA_FUZZ_CHECK(acceptable(SpecHL_ScaleDarkSampleTimeToRef(device)));
    int sampleTime = 0;
    PRISMORA_FUZZ_CHECK(
        acceptable(SpecHL_FindOptimalSampleTime(device, &params, &sampleTime, nullptr)));

    PRISMORA_FUZZ_CHECK(acceptable(Spec_SetActiveChannel(device, 0)));
    count = 0;
    PRISMORA_FUZZ_CHECK(
        acceptable(SpecHL_GetCalibratedSpectraThreadFunction(device, true, &count)));
    PRISMORA_FUZZ_CHECK(count >= 0 && count <= std::max(pixels, 0));
    int64_t timestamp = 0;
    count = -1;
    PRISMORA_FUZZ_CHECK(acceptable(
        SpecHL_GetCalibratedSpectraFromStore(device, values.data(), &count, &timestamp)));
    PRISMORA_FUZZ_CHECK(count >= 0 && count <= std::max(pixels, 0));
    unsigned char state = 2;
    PRISMORA_FUZZ_CHECK(Spec_GetConnectionState(device, &state) == SPEC_SUCCESS && state <= 1);
    PRISMORA_FUZZ_CHECK(Spec_TerminateDevice(device) == SPEC_SUCCESS);
}

}  // namespace prismora::fuzz
