// The single record of the current device: handles, identity, pixel
// geometry, wavelength calibration, settings, five measurement channels and
// the shared collection store.  Every field is read and written only by a
// thread that holds SpecDeviceLock (the store slot has its own small lock so
// that store readers need not take the device lock).
#pragma once

#include "PrismoraSDK.h"
#include "1_common/module.h"
#include "2_device/background_collection.h"
#include "2_device/collection_store.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace prismora {

// What the instrument's kind does (4_protocol/instrument_protocol.h); the
// record only holds the one discovery chose.
class InstrumentProtocol;

inline constexpr uint16_t kMakerVendorId = 0x1C6B;
inline constexpr uint16_t kOceanVendorId = 0x2457;
inline constexpr int kChannelCount = 5;

// Record-side form of SpecDeviceSettings: the same fields, with the LED
// wavelength list held as a vector.  exportSettings() copies it into the
// host's C record.
struct DeviceSettings {
    int32_t nMinSampleTime = 0;
    int32_t nMaxSampleTime = 0;
    int32_t nDefaultSampleTime = 0;
    int32_t nDefaultSampleTime2 = 0;
    int32_t nDefaultLedSampleTime = 0;
    int32_t nSampleTimeSearchSpan = 0;
    int32_t nModelParam1 = 0;
    int32_t nModelParam2 = 0;
    int32_t nModelParam3 = 0;
    double fWavelengthWindowMin = 0.0;
    double fWavelengthWindowMax = 0.0;
    double fWavelengthLimitMin = 0.0;
    double fWavelengthLimitMax = 0.0;
    int32_t nMinScansToAverage = 0;
    int32_t nMaxScansToAverage = 0;
    int32_t nDefaultScansToAverage = 0;
    int32_t nScansToAverage = 0;
    int32_t nMinBoxcarWidth = 0;
    int32_t nMaxBoxcarWidth = 0;
    int32_t nBoxcarWidth = 0;
    int32_t nDefaultBoxcarWidth = 0;
    uint8_t bWavelengthCompensation = 0;
    int32_t nLedIntensity = 0;
    double fDefaultLedWavelength = 0.0;
    double fLedWavelength = 0.0;
    std::vector<double> vLedWavelengths;
    int32_t nLampPowerOffTime = 0;
    double fModelParam4 = 0.0;
    double fModelParam5 = 0.0;
    double fModelParam6 = 0.0;
    double fModelParam7 = 0.0;
    double fSpecOverhead = 0.0;
    double fTransportTime = 0.0;
};

struct SpecChannelState {
    std::vector<double> vDarkSample;
    std::vector<double> vReferenceSample;
    uint8_t bCalibrated = 0;
    uint32_t nChannelSampleTime = 0;  // µs
    uint32_t nDarkSampleTime = 0;     // µs
    // The detector corrections (activeCorrections) in force when the dark
    // and the reference sample were taken.
    uint8_t nDarkCorrections = 0;
    uint8_t nReferenceCorrections = 0;
};

// Shared reference to the collection store.  Store readers take it without
// the device lock, so the reference itself is guarded by a small mutex.
class StoreSlot {
public:
    StoreSlot() = default;
    StoreSlot(const StoreSlot& other) : store_(other.get()) {}
    StoreSlot& operator=(const StoreSlot& other) {
        if (this != &other) set(other.get());
        return *this;
    }
    std::shared_ptr<SpecDataCollectionStore> get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return store_;
    }
    void set(std::shared_ptr<SpecDataCollectionStore> store) {
        std::lock_guard<std::mutex> lock(mutex_);
        store_.swap(store);
        // the previous store is released outside the lock, when `store` dies
    }
    // Around fork(): the reference and its store's state are taken, so the
    // child finds both whole and free (1_common/fork_guard.h).
    void lockForFork() {
        mutex_.lock();
        if (store_) store_->lockForFork();
    }
    void unlockAfterFork() {
        if (store_) store_->unlockAfterFork();
        mutex_.unlock();
    }
    void remakeInChild() {
        if (store_) store_->remakeInChild();
        mutex_.unlock();
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<SpecDataCollectionStore> store_;
};

// The nonlinearity polynomial (coefficients of order 0..7, the order) and the
// stray-light fraction an Ocean Optics instrument stores, and whether the
// host has turned each correction on.  `readStatus` is the outcome of the one
// read per connection (`read` once it was made); the corrections apply only
// after a read that succeeded and found plausible values.
struct DetectorCorrections {
    bool read = false;
    int readStatus = 0;
    double coefficients[8] = {};
    int32_t order = -1;
    double strayLight = 0.0;  // fraction of the mean value scattered onto each pixel
    bool nonlinearityOn = false;
    bool strayLightOn = false;
};

// The record's fields fall into five groups, one for each share of the
// layers: identity (set by discovery, read everywhere), the transport
// endpoints and command bytes (what the protocol sends where), the settings
// (the settings exports and the controls), calibration (wavelengths,
// hot and dark pixels, the channels' samples) and collection (the thread
// and the store).
struct SpecDeviceRecord {
    // --- identity: the connection and the model ---------------------------
    void* hDevice = nullptr;      // handle given to the host; null = no current device
    void* hDeviceFile = nullptr;  // Ocean Optics: second handle of the opened interface
    // Set when discovery handed hDevice to the host.  Until then (a record
    // made current but found not present) the host has no handle of it, and
    // termination with any handle ends it.
    uint8_t bHandleGiven = 0;
    uint8_t bPresent = 0;
    uint8_t bInitialized = 0;
    int32_t nConnectionType = 0;  // 0 USB, 1 (and 2) wireless
    uint16_t nVendorId = 0;
    uint16_t nProductId = 0;
    // The protocol of the instrument's kind, chosen by discovery; null for
    // a record discovery did not fill.
    const InstrumentProtocol* pProtocol = nullptr;
    char szDeviceName[64] = {};
    char szFirmwareVersion[16] = {};
    char szSerialNumber[16] = {};
    char szDevicePath[280] = {};
    char szProductText[34] = {};
    int32_t nPixelCount = 0;
    int32_t nRawPixelCount = 0;
    int32_t nMaxIntensity = 0;

    // --- transport endpoints and command bytes ----------------------------
    int32_t nUsbSpeedMode = 0;
    // Trigger mode (SPEC_TRIGGER_*) and the host's trigger time-out (ms)
    // used instead of the spectrum time-out while a trigger mode is on.
    int32_t nTriggerMode = 0;
    int32_t nTriggerTimeoutMs = 0;
    uint32_t nCommandEndpoint = 0;
    uint32_t nReplyEndpoint = 0;
    uint32_t nSpectrumEndpoint = 0;
    uint32_t nSpectrumEndpoint2 = 0;
    uint8_t nLightSpectrumCommand = 0;
    uint8_t nDarkSpectrumCommand = 0;
    uint8_t nWavelengthArrayCommand = 0;

    // --- settings -----------------------------------------------------------
    DeviceSettings settings;
    int32_t nActiveChannel = 0;

    // --- calibration: wavelengths, hot and dark pixels, channel samples -----
    int32_t nWavelengthCoefficientCount = 0;
    double fWavelengthCoefficients[4] = {0.0, 0.0, 0.0, 0.0};
    std::shared_ptr<double[]> pWavelengths;
    int32_t nWavelengthEntries = 0;  // number of elements pWavelengths holds
    std::vector<double> vWavelengths;
    double fWavelengthMin = 0.0;
    int32_t nWavelengthMax = 0;
    int32_t nHotPixelCount = 0;
    std::shared_ptr<uint16_t[]> pHotPixels;  // nHotPixelCount entries
    int32_t nFirstUsablePixel = 0;
    int32_t nDarkPixelStart = 0;
    int32_t nDarkPixelCount = 0;
    int32_t nDarkPixelThreshold = 0;
    double fDarkLevel = 0.0;
    std::vector<SpecChannelState> vChannels;
    // Detector corrections of an Ocean Optics instrument (its information
    // slots 5-14), read once per connection, off until the host turns them on.
    DetectorCorrections corrections;

    // --- collection -----------------------------------------------------------
    // The collection of the last initialisation: its thread and the store
    // it collects into (2_device/background_collection.h).
    std::shared_ptr<BackgroundCollection> pCollectionThread;
    StoreSlot spDataStore;

    // The active channel's entry, or null when nActiveChannel does not
    // index vChannels.
    SpecChannelState* activeChannel();
    const SpecChannelState* activeChannel() const;
};

// The corrections a spectrum read now gets, as bits: kCorrectionNonlinearity,
// kCorrectionStrayLight.
inline constexpr uint8_t kCorrectionNonlinearity = 1;
inline constexpr uint8_t kCorrectionStrayLight = 2;
uint8_t activeCorrections(const SpecDeviceRecord& record);

// SpecMW_ResetDeviceRecord: reset values, 5 reset channels, a new empty store.
// pHotPixels and pWavelengths are set to null (the record's reference only).
void SpecMW_ResetDeviceRecord(SpecDeviceRecord& record);

// Copies the settings into a host record; the host's LED list is reused or
// reallocated with the C runtime.  Returns false when memory runs out (the
// list is then left as it was).
bool exportSettings(const DeviceSettings& from, SpecDeviceSettings* to);

// Process-wide state.
SpecDeviceRecord& currentRecord();
uint8_t highResolutionMode();
void setHighResolutionMode(uint8_t value);
uint8_t useDarkPixelCorrection();
void setUseDarkPixelCorrection(uint8_t value);

}  // namespace prismora
