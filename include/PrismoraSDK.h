/*
 * PrismoraSDK.h - public C interface of the Prismora SDK.
 *
 * One USB spectrometer at a time: discovery, identity, wavelength
 * calibration, acquisition settings, dark-corrected spectra and the
 * calibrated layer (SpecHL_*).  Every function returns a signed 32-bit
 * status (see SPEC_SUCCESS and SPEC_ERR_*), except Spec_GetDevice, which
 * returns a device handle, and Spec_Log_SetFunc, which returns a pointer.
 *
 * The header compiles as C99 and as C++.  All functions use the platform's
 * default C calling convention.  Nothing is thrown across this interface.
 *
 * Threads: any thread may call any function.  Calls that touch the device
 * are serialised by one process-wide timed lock; a call that cannot take it
 * within 20 s returns SPEC_ERR_LOCK_TIMEOUT.  The library writes a plain
 * diagnostic log to standard output (one line per event), or to the host's
 * sink once SpecExt_SetLogSink has set one.
 */
#ifndef PRISMORA_SDK_H
#define PRISMORA_SDK_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(PRISMORA_BUILDING_LIBRARY)
#    define SPEC_API __declspec(dllexport)
#  else
#    define SPEC_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define SPEC_API __attribute__((visibility("default")))
#else
#  define SPEC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Status codes
 * ---------------------------------------------------------------------- */

/** The call did what was asked. */
#define SPEC_SUCCESS 0
/** General failure: null device handle, no data, unsupported device family. */
#define SPEC_ERR_FAILED (-1)
/** Discovery refused because a device is already current. */
#define SPEC_ERR_DEVICE_ALREADY_OPEN (-2)
/** The current device is marked not present; nothing was sent. */
#define SPEC_ERR_DEVICE_OFFLINE (-3)
/** Spec_InitializeDevice on a device that is already initialised. */
#define SPEC_ERR_ALREADY_INITIALIZED (-4)
/** Null or too small buffer, or a count or value outside its range. */
#define SPEC_ERR_INVALID_ARGUMENT (-6)
/** The device lock was not obtained within 20 000 ms; nothing was done. */
#define SPEC_ERR_LOCK_TIMEOUT (-7)
/** Background collection stopped after a failed collection step. */
#define SPEC_ERR_COLLECTION_STOPPED (-8)
/** Not available: wireless links, Bluetooth, notifications, no collection. */
#define SPEC_ERR_NOT_SUPPORTED (-11)
/** SpecExt_WaitForStoreRecord: no newer record within the time-out. */
#define SPEC_ERR_WAIT_TIMEOUT (-12)
/** Dark or reference sample taken with other detector corrections
 *  (nonlinearity, stray light) than are in force now: take them again. */
#define SPEC_ERR_CORRECTIONS_DIFFER (-21)
/** A trigger mode is on and no trigger came within the trigger time-out
 *  (SpecExt_SetTriggerMode); the instrument stays usable. */
#define SPEC_ERR_TRIGGER_TIMEOUT (-22)
/** A request waiting for a trigger was ended by Spec_TerminateDevice,
 *  SpecExt_TerminateCurrentDevice or a change of trigger mode. */
#define SPEC_ERR_TRIGGER_WAIT_ENDED (-23)
/** An Ocean Optics bulk pipe write or read failed or timed out. */
#define SPEC_ERR_USB_TRANSFER 1
/** An HID report was not written or read in time. */
#define SPEC_ERR_TIMEOUT 1460
/* Any other positive status is the operating system's error number of a
 * failed HID write or read, passed through unchanged. */

/** Library version reported by Spec_GetDLLVersion. */
#define SPEC_VERSION_MAJOR 2
#define SPEC_VERSION_MINOR 5

/* Text buffer sizes the caller must provide. */
#define SPEC_DEVICE_NAME_SIZE 64
#define SPEC_SERIAL_NUMBER_SIZE 16
#define SPEC_FIRMWARE_VERSION_SIZE 16
#define SPEC_DEVICE_PATH_SIZE 280
#define SPEC_MAX_FOUND_DEVICES 4

/* Measurement channels (Spec_SetActiveChannel). */
#define SPEC_CHANNEL_COUNT 5

/* Calibration modes (the nMode argument of the SpecHL_ calibrated reads). */
typedef enum SpecHLCalibrationMode {
    SPEC_MODE_ABSORBANCE = 0,
    SPEC_MODE_TRANSMITTANCE = 1,
    SPEC_MODE_RELATIVE_INTENSITY = 2,
    SPEC_MODE_RAW = 3
} SpecHLCalibrationMode;

/* ------------------------------------------------------------------------
 * Records crossing the interface
 * ---------------------------------------------------------------------- */

/**
 * A list of doubles in the form (begin, end, capacity): three pointers into
 * one block of memory allocated with the C runtime's malloc.  An empty list
 * is three null pointers.
 *
 * Spec_GetDeviceSettings copies the device's LED wavelength list into the
 * destination's own list: it reuses or reallocates (realloc) the block the
 * destination already holds, so the destination must hold either an empty
 * list or one that an earlier Spec_GetDeviceSettings filled.  The host owns
 * the block afterwards and releases it with free(list.pBegin); the library's
 * C++ runtime is not involved.
 */
typedef struct SpecDoubleList {
    double* pBegin;
    double* pEnd;
    double* pCapacity;
} SpecDoubleList;

/**
 * Measurement settings of the current device, copied out whole by
 * Spec_GetDeviceSettings.  Sample times in microseconds, wavelengths in nm.
 *
 * Layout.  Doubles are aligned to 8 bytes.  Up to fLedWavelength the offsets
 * are the same in 32-bit and 64-bit builds; the list takes 3 pointers.
 *
 *   field                    32-bit   64-bit
 *   nMinSampleTime                0        0
 *   nMaxSampleTime                4        4
 *   nDefaultSampleTime            8        8
 *   nDefaultSampleTime2          12       12
 *   nDefaultLedSampleTime        16       16
 *   nSampleTimeSearchSpan        20       20
 *   nModelParam1..3          24..32   24..32
 *   (gap)                        36       36
 *   fWavelengthWindowMin         40       40
 *   fWavelengthWindowMax         48       48
 *   fWavelengthLimitMin          56       56
 *   fWavelengthLimitMax          64       64
 *   nMinScansToAverage           72       72
 *   nMaxScansToAverage           76       76
 *   nDefaultScansToAverage       80       80
 *   nScansToAverage              84       84
 *   nMinBoxcarWidth              88       88
 *   nMaxBoxcarWidth              92       92
 *   nBoxcarWidth                 96       96
 *   nDefaultBoxcarWidth         100      100
 *   bWavelengthCompensation     104      104   (then 3 bytes gap)
 *   nLedIntensity               108      108
 *   fDefaultLedWavelength       112      112
 *   fLedWavelength              120      120
 *   vLedWavelengths             128      128   (12 bytes / 24 bytes)
 *   nLampPowerOffTime           140      152
 *   fModelParam4                144      160
 *   fModelParam5                152      168
 *   fModelParam6                160      176
 *   fModelParam7                168      184
 *   fSpecOverhead               176      192
 *   fTransportTime              184      200
 *   size                        192      208
 *
 * Initialise a host record with all bytes zero before the first copy.
 */
typedef struct SpecDeviceSettings {
    int32_t nMinSampleTime;
    int32_t nMaxSampleTime;
    int32_t nDefaultSampleTime;
    int32_t nDefaultSampleTime2;
    int32_t nDefaultLedSampleTime;
    int32_t nSampleTimeSearchSpan;
    int32_t nModelParam1;
    int32_t nModelParam2;
    int32_t nModelParam3;
    int32_t nReserved0; /* gap: aligns the doubles that follow */
    double fWavelengthWindowMin;
    double fWavelengthWindowMax;
    double fWavelengthLimitMin;
    double fWavelengthLimitMax;
    int32_t nMinScansToAverage;
    int32_t nMaxScansToAverage;
    int32_t nDefaultScansToAverage;
    int32_t nScansToAverage;
    int32_t nMinBoxcarWidth;
    int32_t nMaxBoxcarWidth;
    int32_t nBoxcarWidth;
    int32_t nDefaultBoxcarWidth;
    uint8_t bWavelengthCompensation;
    uint8_t bReserved1[3]; /* gap */
    int32_t nLedIntensity;
    double fDefaultLedWavelength;
    double fLedWavelength;
    SpecDoubleList vLedWavelengths;
    int32_t nLampPowerOffTime;
    double fModelParam4;
    double fModelParam5;
    double fModelParam6;
    double fModelParam7;
    double fSpecOverhead;  /* read time per integration time (ms per ms) */
    double fTransportTime; /* fixed read overhead (ms) */
} SpecDeviceSettings;

/**
 * Parameter block of every measuring SpecHL_ function (32 bytes).
 * The FullParams variants take the same fields one by one, in the order
 * fWavelengthRangeMax, fWavelengthRangeMin, nSamplesToAverage, nSampleTime,
 * nWavelengthSmoothing: the upper bound of the window comes first.
 */
typedef struct SpecHLSampleParams {
    int32_t nSampleTime;          /* integration time in milliseconds */
    int32_t nWavelengthSmoothing; /* boxcar half-width in pixels */
    int32_t nSamplesToAverage;    /* accepted and logged, never applied */
    int32_t nReserved;            /* gap */
    double fWavelengthRangeMin;   /* nm, inclusive */
    double fWavelengthRangeMax;   /* nm, inclusive */
} SpecHLSampleParams;

/** Kinds of instrument in SpecExtModel.nKind. */
#define SPEC_MODEL_KIND_HID 0   /* the maker's instruments (HID reports) */
#define SPEC_MODEL_KIND_OCEAN 1 /* Ocean Optics instruments (bulk pipes) */

/**
 * One model the library serves, as SpecExt_GetModels reports it (140 bytes).
 * The facts the library itself works with, so that a host need not keep
 * its own list of models.
 */
typedef struct SpecExtModel {
    unsigned short nVendorId;
    unsigned short nProductId;
    int32_t nKind;              /* SPEC_MODEL_KIND_HID or SPEC_MODEL_KIND_OCEAN */
    int32_t nDetectorFullScale; /* highest raw count of the detector's converter
                                   (SpecExt_GetDetectorFullScale) */
    char szModelName[64];       /* the model its USB ids stand for ("Prismora Plus",
                                   "Ocean Optics HR4000") */
    char szDisplayName[64];     /* the name Spec_GetDeviceName gives it; "" when none */
} SpecExtModel;

/**
 * What SpecExt_ReadStoreRecord reports of the latest collected spectrum
 * besides its values (32 bytes).  All fields belong to the same record.
 */
typedef struct SpecExtStoreRecord {
    int64_t nSequence;       /* 1, 2, 3 ... per Spec_InitializeDevice; 0: no record */
    int64_t nTimestampMs;    /* milliseconds since 1970-01-01 00:00 UTC */
    int64_t nTimestampTicks; /* the same time in 100-ns ticks */
    int32_t nCount;          /* values written */
    int32_t nFirstPixel;     /* value k belongs to wavelength nFirstPixel + k */
} SpecExtStoreRecord;

/* The layouts above are part of the interface: checked at compile time in
 * C and C++ (a negative array size fails the build). */
#define SPEC_LAYOUT_CHECK(name, cond) typedef char spec_layout_check_##name[(cond) ? 1 : -1]
SPEC_LAYOUT_CHECK(params_size, sizeof(SpecHLSampleParams) == 32);
SPEC_LAYOUT_CHECK(params_min, offsetof(SpecHLSampleParams, fWavelengthRangeMin) == 16);
SPEC_LAYOUT_CHECK(params_max, offsetof(SpecHLSampleParams, fWavelengthRangeMax) == 24);
SPEC_LAYOUT_CHECK(model_size, sizeof(SpecExtModel) == 140);
SPEC_LAYOUT_CHECK(model_kind, offsetof(SpecExtModel, nKind) == 4);
SPEC_LAYOUT_CHECK(model_scale, offsetof(SpecExtModel, nDetectorFullScale) == 8);
SPEC_LAYOUT_CHECK(model_name, offsetof(SpecExtModel, szModelName) == 12);
SPEC_LAYOUT_CHECK(model_display, offsetof(SpecExtModel, szDisplayName) == 76);
SPEC_LAYOUT_CHECK(record_size, sizeof(SpecExtStoreRecord) == 32);
SPEC_LAYOUT_CHECK(record_ticks, offsetof(SpecExtStoreRecord, nTimestampTicks) == 16);
SPEC_LAYOUT_CHECK(record_count, offsetof(SpecExtStoreRecord, nCount) == 24);
SPEC_LAYOUT_CHECK(record_first, offsetof(SpecExtStoreRecord, nFirstPixel) == 28);
SPEC_LAYOUT_CHECK(settings_window, offsetof(SpecDeviceSettings, fWavelengthWindowMin) == 40);
SPEC_LAYOUT_CHECK(settings_scans, offsetof(SpecDeviceSettings, nScansToAverage) == 84);
SPEC_LAYOUT_CHECK(settings_comp, offsetof(SpecDeviceSettings, bWavelengthCompensation) == 104);
SPEC_LAYOUT_CHECK(settings_led, offsetof(SpecDeviceSettings, nLedIntensity) == 108);
SPEC_LAYOUT_CHECK(settings_ledwl, offsetof(SpecDeviceSettings, fLedWavelength) == 120);
SPEC_LAYOUT_CHECK(settings_list, offsetof(SpecDeviceSettings, vLedWavelengths) == 128);
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
SPEC_LAYOUT_CHECK(settings_lamp, offsetof(SpecDeviceSettings, nLampPowerOffTime) == 152);
SPEC_LAYOUT_CHECK(settings_param4, offsetof(SpecDeviceSettings, fModelParam4) == 160);
SPEC_LAYOUT_CHECK(settings_overhead, offsetof(SpecDeviceSettings, fSpecOverhead) == 192);
SPEC_LAYOUT_CHECK(settings_transport, offsetof(SpecDeviceSettings, fTransportTime) == 200);
SPEC_LAYOUT_CHECK(settings_size, sizeof(SpecDeviceSettings) == 208);
#elif defined(_WIN32)
SPEC_LAYOUT_CHECK(settings_lamp, offsetof(SpecDeviceSettings, nLampPowerOffTime) == 140);
SPEC_LAYOUT_CHECK(settings_transport, offsetof(SpecDeviceSettings, fTransportTime) == 184);
SPEC_LAYOUT_CHECK(settings_size, sizeof(SpecDeviceSettings) == 192);
#endif
#undef SPEC_LAYOUT_CHECK

/** Log-function pointer stored by Spec_Log_SetFunc (never called). */
typedef void (*SpecLogFunc)(const char* line);
/** Per-iteration callback of the sample time search (trial time in ms). */
typedef void (*SpecHLSampleTimeCallback)(int sampleTimeMs);
/** Receives one log line (without line feed) and the context given to
 *  SpecExt_SetLogSink. */
typedef void (*SpecExtLogSink)(void* context, const char* line);
/** Notification callback of the wireless interface (not supported). */
typedef void (*SpecNotificationCallback)(void* context, int event);

/* ------------------------------------------------------------------------
 * Lifecycle and logging
 * ---------------------------------------------------------------------- */

SPEC_API int Spec_Init(void);
SPEC_API int Spec_Uninit(void);
/** Writes 2 and 5; both pointers must be valid. No log line, no lock. */
SPEC_API int Spec_GetDLLVersion(int* major, int* minor);
/** Stores f and returns the previously stored pointer (null the first time).
 *  The log always goes to standard output; the pointer is never called. */
SPEC_API SpecLogFunc Spec_Log_SetFunc(SpecLogFunc f);
/** Extension: every later log line goes to sink(context, line) instead of
 *  standard output; a null sink restores standard output (the default).
 *  The sink is called for one line at a time, from whichever thread logs
 *  (the collection thread too), possibly while the device lock is held: it
 *  must not call exports that take that lock from another thread and wait
 *  for them.  When this returns, the sink it replaced is no longer being
 *  called.  No log line, no device lock; returns 0. */
SPEC_API int SpecExt_SetLogSink(SpecExtLogSink sink, void* context);

/* ------------------------------------------------------------------------
 * Connect: discovery, initialisation, termination, connection state
 * ---------------------------------------------------------------------- */

/** Finds one instrument and makes it current.  *count holds the capacity of
 *  handles (at least 1) and receives the number written (0 or 1).  The Ocean
 *  Optics search runs only when accessCode is the access code the library
 *  was built with.  connectionType 0 = USB. */
SPEC_API int Spec_GetDevices(int accessCode, const char* name, int connectionType,
                             void** handles, int* count);
/** As Spec_GetDevices with one entry; returns the handle or null. */
SPEC_API void* Spec_GetDevice(int accessCode, const char* name, int connectionType);
/** Counts attached maker's instruments and lists their paths (4 x 280 bytes)
 *  without opening them or touching the current device. */
SPEC_API int Spec_FindDevices(char* paths, int connectionType, int* count);
SPEC_API int Spec_StartBluetoothDiscovery(void);
SPEC_API int Spec_StopBluetoothDiscovery(void);
SPEC_API int Spec_RegisterNotificationCallback(SpecNotificationCallback callback, void* context);

SPEC_API int Spec_InitializeDevice(void* handle);
SPEC_API int Spec_TerminateDevice(void* handle);
/** Writes 1 (connected) or 0 to *state. */
SPEC_API int Spec_GetConnectionState(void* handle, unsigned char* state);
/** Extension: ends whatever record is current, through the record's own
 *  handle.  For a record that Spec_GetDevices made current but found not
 *  present (status 0, no handle returned, further discovery refused with
 *  SPEC_ERR_DEVICE_ALREADY_OPEN).  Returns 0, also when nothing is current. */
SPEC_API int SpecExt_TerminateCurrentDevice(void);

/** One attached instrument, as SpecExt_ListInstruments reports it. */
typedef struct SpecExtInstrument {
    unsigned short nVendorId;
    unsigned short nProductId;
    char szDisplayName[64];
    char szSerialNumber[64];
    char szFirmwareVersion[64];
} SpecExtInstrument;

/** Extension: lists every attached instrument of both kinds (Ocean Optics
 *  only with the access code).  Each is opened, identified and closed
 *  again; none stays open and the current record is unchanged.  At most
 *  capacity entries are written to list; *count receives the number found
 *  (which may exceed capacity).  Instruments that do not answer the
 *  identification are left out.  SPEC_ERR_DEVICE_ALREADY_OPEN while a
 *  device is current; SPEC_ERR_INVALID_ARGUMENT for a null count, a
 *  negative capacity or a null list with a capacity above 0.  Takes the
 *  device lock. */
SPEC_API int SpecExt_ListInstruments(int accessCode, SpecExtInstrument* list, int capacity,
                                     int* count);
/** Extension: later discoveries (Spec_GetDevices, Spec_GetDevice) accept
 *  only an instrument whose serial number is exactly this text; NULL or ""
 *  accepts any again (the default, under which discovery behaves as
 *  described above).  SPEC_ERR_INVALID_ARGUMENT for 64 or more
 *  characters.  Takes the device lock. */
SPEC_API int SpecExt_SelectSerialNumber(const char* serial);

/* ------------------------------------------------------------------------
 * Identity and settings
 * ---------------------------------------------------------------------- */

SPEC_API int Spec_GetProductID(void* handle, unsigned short* productId);
/** name must hold SPEC_DEVICE_NAME_SIZE bytes. */
SPEC_API int Spec_GetDeviceName(void* handle, char* name);
/** serial must hold SPEC_SERIAL_NUMBER_SIZE bytes. */
SPEC_API int Spec_GetSerialNumber(void* handle, char* serial);
/** version must hold SPEC_FIRMWARE_VERSION_SIZE bytes. */
SPEC_API int Spec_GetFirmwareVersion(void* handle, char* version);
SPEC_API int Spec_GetIsUV_VIS(void* handle, unsigned char* isUvVis);
SPEC_API int Spec_GetNumberOfPixels(void* handle, int* count);
SPEC_API int Spec_GetMaximumIntensity(void* handle, int* maxIntensity);
/** Extension: the detector's full scale in raw counts for the current
 *  model: the highest count its converter reaches (1023 for product id 6,
 *  4095 for the USB2000, USB650 and USB325, 65535 for the other models).
 *  Not Spec_GetMaximumIntensity, which the search works towards: 32000 on
 *  the HR4000 and USB4000.  Null device SPEC_ERR_FAILED; null counts
 *  SPEC_ERR_INVALID_ARGUMENT; a model without an entry SPEC_ERR_FAILED with
 *  *counts 0. */
SPEC_API int SpecExt_GetDetectorFullScale(void* device, int* counts);
/** Extension: the saturation level of the latest spectrum, in the units the
 *  spectra are returned in: a pixel whose value is at or above *level came
 *  from a converter reading of at least 98 % of the detector's full scale
 *  (SpecExt_GetDetectorFullScale).  The dark-pixel correction of that
 *  spectrum is taken into account (its dark level taken off, and the 1000
 *  counts added on the maker's models other than product id 6), so read it
 *  right after the spectrum it judges.  Null device SPEC_ERR_FAILED; null
 *  level SPEC_ERR_INVALID_ARGUMENT; a model without a full scale
 *  SPEC_ERR_FAILED with *level 0. */
SPEC_API int SpecExt_GetSaturationLevel(void* device, double* level);
/** Extension: the models the library serves, in its own order (the maker's
 *  models by product id, then the Ocean Optics models), whether or not one
 *  is attached.  At most capacity records are written to list; *count
 *  receives the number of models (which may exceed capacity; pass NULL, 0
 *  to only count).  SPEC_ERR_INVALID_ARGUMENT for a null count, a negative
 *  capacity or a null list with a capacity above 0.  The list is constant:
 *  no log line, no lock. */
SPEC_API int SpecExt_GetModels(SpecExtModel* list, int capacity, int* count);
/** Extension: the nonlinearity correction of an Ocean Optics instrument's
 *  detector, off (enable 0) until turned on.  When on, every spectrum read
 *  has each dark-corrected pixel value divided by the instrument's
 *  polynomial at that value (once, after the dark level is taken off; with
 *  the dark-pixel correction off a read gives SPEC_ERR_NOT_SUPPORTED).  The
 *  instrument's values are read once per connection, on the first use;
 *  a failed read gives SPEC_ERR_USB_TRANSFER, implausible values (an order
 *  outside 0..7, a text that is not a number, a polynomial outside
 *  0.5..1.5 over the detector's range) SPEC_ERR_FAILED, and the correction
 *  stays off.  The maker's instruments: SPEC_ERR_NOT_SUPPORTED.  Null
 *  device SPEC_ERR_FAILED.  Dark and reference samples taken with other
 *  corrections than are on when a calibrated spectrum is read give
 *  SPEC_ERR_CORRECTIONS_DIFFER. */
SPEC_API int SpecExt_SetNonlinearityCorrection(void* device, int enable);
/** Extension: the stray-light correction.  The instrument stores in slot 5
 *  the fraction of the mean light per pixel its bench scatters onto every
 *  pixel; with the correction on, that fraction times the mean of the
 *  spectrum's dark-corrected, linearised values (all pixels of the
 *  transfer, per scan) is taken off each value.  As the nonlinearity
 *  correction above: off until turned on, the same statuses; a fraction
 *  outside 0..0.05 is implausible (SPEC_ERR_FAILED). */
SPEC_API int SpecExt_SetStrayLightCorrection(void* device, int enable);
/** Extension: the correction values read from the instrument: eight
 *  coefficients of order 0..7 (0 above the order), the order and the
 *  stray-light fraction.  Null outputs are skipped; on failure the
 *  coefficients are 0, *order -1 and *strayLight 0, with the statuses of
 *  SpecExt_SetNonlinearityCorrection. */
SPEC_API int SpecExt_GetDetectorCorrections(void* device, double* coefficients, int* order,
                                            double* strayLight);
SPEC_API int Spec_GetMinSampleTime(void* handle, int* timeUs);
SPEC_API int Spec_GetMaxSampleTime(void* handle, int* timeUs);
SPEC_API int Spec_GetCalculatedDarkMaxCount(void* handle, double* counts);
SPEC_API int Spec_GetDeviceSettings(void* handle, SpecDeviceSettings* settings);
SPEC_API int Spec_SetScansToAverage(void* handle, int scans);
SPEC_API int Spec_GetScansToAverage(void* handle, int* scans);
SPEC_API int Spec_GetMinMaxScansToAverage(void* handle, int* minScans, int* maxScans);
SPEC_API int Spec_SetBoxcarWidth(void* handle, int width);
SPEC_API int Spec_GetBoxcarWidth(void* handle, int* width);
SPEC_API int Spec_GetMinMaxBoxcarWidth(void* handle, int* minWidth, int* maxWidth);
/** Only the low byte of value is used. */
SPEC_API int Spec_SetWavelengthCompensation(void* handle, int value);
SPEC_API int Spec_GetWavelengthCompensation(void* handle, unsigned char* value);
/** Only the low byte of mode is stored; takes effect at the next discovery. */
SPEC_API int Spec_SetPrismoraHighResolutionMode(int mode);
SPEC_API int Spec_GetPrismoraHighResolutionMode(unsigned char* mode);
/** Only the low byte of flag is stored; read by every later acquisition. */
SPEC_API int Spec_SetUseDarkPixelCorrection(int flag);
SPEC_API int Spec_GetUseDarkPixelCorrection(unsigned char* flag);

/* ------------------------------------------------------------------------
 * Acquire: wavelengths, spectra, integration time, light source, channels
 * ---------------------------------------------------------------------- */

/** Fills Spec_GetNumberOfPixels values (nm). */
SPEC_API int Spec_GetWavelengths(void* handle, double* wavelengths);
/** Fills Spec_GetNumberOfPixels values (dark-corrected counts). */
SPEC_API int Spec_GetSpectra(void* handle, double* spectrum);
SPEC_API int Spec_GetDarkSpectra(void* handle, double* spectrum);
SPEC_API int Spec_SetIntegrationTime(void* handle, int timeUs);
SPEC_API int Spec_GetIntegrationTime(void* handle, int* timeUs);
SPEC_API int Spec_SetStrobeEnable(void* handle, int selector);
SPEC_API int Spec_CalibrationModeChanged(void* handle, int selector);
SPEC_API int Spec_SetLED(void* handle, int level);
SPEC_API int Spec_GetLED(void* handle, int* level);
SPEC_API int Spec_SetLEDWavelength(void* handle, double wavelength);
SPEC_API int Spec_GetLEDWavelength(void* handle, double* wavelength);
SPEC_API int Spec_SetLampPowerOffTimer(void* handle, int value);
SPEC_API int Spec_SetActiveChannel(void* handle, int channel);
SPEC_API int Spec_GetActiveChannel(void* handle, int* channel);
/** Only the low byte of state is used. */
SPEC_API int Spec_SetActiveChannelCalibrationState(void* handle, int state);
SPEC_API int Spec_GetActiveChannelCalibrationState(void* handle, unsigned char* state);
SPEC_API int Spec_ResetAllChannelCalibrationStates(void);
/** *count: capacity of channels on entry (at least 5), entries written on return. */
SPEC_API int Spec_GetChannelsSupported(void* handle, int* channels, unsigned int* count);
SPEC_API int Spec_NewSessionReset(void);

/* ------------------------------------------------------------------------
 * Calibrate: dark and reference samples, calibrated values, search
 * ---------------------------------------------------------------------- */

SPEC_API int SpecHL_TakeDarkSample(void* device, const SpecHLSampleParams* params,
                                   bool bCopyToPairedChannel, bool bLampOffForDark);
SPEC_API int SpecHL_TakeDarkSampleFullParams(void* device, double fWavelengthRangeMax,
                                             double fWavelengthRangeMin, int nSamplesToAverage,
                                             int nSampleTime, int nWavelengthSmoothing,
                                             bool bCopyToPairedChannel, bool bLampOffForDark);
SPEC_API int SpecHL_SetRefSample(void* device, const SpecHLSampleParams* params,
                                 bool bCopyToPairedChannel);
SPEC_API int SpecHL_SetRefSampleFullParams(void* device, double fWavelengthRangeMax,
                                           double fWavelengthRangeMin, int nSamplesToAverage,
                                           int nSampleTime, int nWavelengthSmoothing,
                                           bool bCopyToPairedChannel);
SPEC_API int SpecHL_CalibrateIntensity(void* device);
SPEC_API int SpecHL_ScaleDarkSampleTimeToRef(void* device);

/** *pnCount: capacity of pValues on entry, in-window pixel count on return. */
SPEC_API int SpecHL_GetCalibratedSpectra(void* device, const SpecHLSampleParams* params,
                                         bool bUseDarkAndReference, int nMode,
                                         double* pValues, int* pnCount);
SPEC_API int SpecHL_GetCalibratedSpectraFullParams(void* device, double fWavelengthRangeMax,
                                                   double fWavelengthRangeMin,
                                                   int nSamplesToAverage, int nSampleTime,
                                                   int nWavelengthSmoothing,
                                                   bool bUseDarkAndReference, int nMode,
                                                   double* pValues, int* pnCount);
SPEC_API int SpecHL_GetCalibratedSingleValues(void* device, const SpecHLSampleParams* params,
                                              bool bUseDarkAndReference, int nMode,
                                              const double* pRequestedWavelengths,
                                              int nWavelengths, double* pValues);
SPEC_API int SpecHL_GetCalibratedSingleValuesFullParams(
    void* device, double fWavelengthRangeMax, double fWavelengthRangeMin,
    int nSamplesToAverage, int nSampleTime, int nWavelengthSmoothing,
    bool bUseDarkAndReference, int nMode, const double* pRequestedWavelengths,
    int nWavelengths, double* pValues);

/** On success *pnSampleTime holds the optimal time in milliseconds. */
SPEC_API int SpecHL_FindOptimalSampleTime(void* device, const SpecHLSampleParams* params,
                                          int* pnSampleTime,
                                          SpecHLSampleTimeCallback pfnSampleTimeCallback);
SPEC_API int SpecHL_FindOptimalSampleTimeFullParams(
    void* device, double fWavelengthRangeMax, double fWavelengthRangeMin,
    int nSamplesToAverage, int nSampleTime, int nWavelengthSmoothing, int* pnSampleTime,
    SpecHLSampleTimeCallback pfnSampleTimeCallback);
/** Dark with the light off, light on, search, reference.  params->nSampleTime
 *  receives the found time. */
SPEC_API int SpecHL_OneStepCalibration(void* device, SpecHLSampleParams* params,
                                       int* pnSampleTime);
SPEC_API int SpecHL_OneStepCalibrationFullParams(void* device, double fWavelengthRangeMax,
                                                 double fWavelengthRangeMin,
                                                 int nSamplesToAverage, int nSampleTime,
                                                 int nWavelengthSmoothing, int* pnSampleTime);

/* ------------------------------------------------------------------------
 * Collect: background collection and its store
 * ---------------------------------------------------------------------- */

/** One collection step on the calling thread. */
SPEC_API int SpecHL_GetCalibratedSpectraThreadFunction(void* device, bool bUseDarkAndReference,
                                                       int* pnCount);
/** Copies the latest collected spectrum.  pValues must hold
 *  Spec_GetNumberOfPixels values.  No log line, no device lock; never waits
 *  for an acquisition.  *pnTimestampMs: milliseconds since 1970-01-01 UTC.
 *  Null pValues, pnCount or pnTimestampMs: SPEC_ERR_INVALID_ARGUMENT. */
SPEC_API int SpecHL_GetCalibratedSpectraFromStore(void* device, double* pValues, int* pnCount,
                                                  int64_t* pnTimestampMs);
/** Extension: which pixels the latest collected spectrum covers.  Its
 *  values are those of the pixels inside the collection window, in pixel
 *  order; *firstPixel receives the index, in the Spec_GetWavelengths array,
 *  of the pixel whose value comes first, so value k of the record belongs to
 *  wavelength firstPixel + k.  No log line, no device lock.  Null firstPixel:
 *  SPEC_ERR_INVALID_ARGUMENT; no record in the store: SPEC_ERR_FAILED with
 *  *firstPixel 0.  device is not used. */
SPEC_API int SpecExt_GetStoreFirstPixel(void* device, int* firstPixel);
/** Extension: the whole latest collected spectrum in one copy: up to
 *  capacity values into pValues, and its count, first pixel, timestamp and
 *  sequence into *record, all of the same record.  No log line, no device
 *  lock.  Null pValues or record, a negative capacity or one below the
 *  record's count: SPEC_ERR_INVALID_ARGUMENT with nothing written (a
 *  capacity of Spec_GetNumberOfPixels always suffices).  No record: 0 with
 *  *record all zero.  Otherwise the statuses of
 *  SpecHL_GetCalibratedSpectraFromStore.  device is not used. */
SPEC_API int SpecExt_ReadStoreRecord(void* device, double* pValues, int capacity,
                                     SpecExtStoreRecord* record);
/** Extension: waits, without the device lock and without a log line, until
 *  the store holds a record whose sequence is above afterSequence (0: any
 *  record), for at most timeoutMs milliseconds (scaled like every time-out
 *  of the library).  0 when there is such a record; SPEC_ERR_WAIT_TIMEOUT
 *  when none came in time; SPEC_ERR_COLLECTION_STOPPED when the collection
 *  failed; SPEC_ERR_NOT_SUPPORTED when no collection runs (never started,
 *  or stopped by Spec_TerminateDevice).  A collection that stops or fails
 *  wakes every waiter at once.  Negative timeoutMs: SPEC_ERR_INVALID_ARGUMENT.
 *  device is not used. */
SPEC_API int SpecExt_WaitForStoreRecord(void* device, int64_t afterSequence, int timeoutMs);

/* Trigger modes of the Ocean Optics instruments (SpecExt_SetTriggerMode). */
#define SPEC_TRIGGER_NORMAL 0        /**< free running: every request answered */
#define SPEC_TRIGGER_SOFTWARE 1      /**< a scan per trigger given by software */
#define SPEC_TRIGGER_EXTERNAL_SYNC 2 /**< scans clocked by the external line */
#define SPEC_TRIGGER_EXTERNAL_EDGE 3 /**< a scan per edge on the external line */

/** Extension: sets the trigger mode of the current Ocean Optics instrument
 *  (command 0x0A) and the trigger time-out: in every mode but
 *  SPEC_TRIGGER_NORMAL a spectrum request waits up to timeoutMs (1 to
 *  3 600 000, scaled like every time-out of the library) for a trigger
 *  and then gives SPEC_ERR_TRIGGER_TIMEOUT.  SPEC_TRIGGER_NORMAL takes
 *  timeoutMs 0 to 3 600 000 (kept, not used).  Null device SPEC_ERR_FAILED;
 *  a mode or time-out out of range SPEC_ERR_INVALID_ARGUMENT; the maker's
 *  instruments and the USB2000+ SPEC_ERR_NOT_SUPPORTED; a failed write
 *  SPEC_ERR_USB_TRANSFER (the mode is then unchanged). */
SPEC_API int SpecExt_SetTriggerMode(void* device, int mode, int timeoutMs);
/** Extension: the trigger mode and time-out in force (SPEC_TRIGGER_NORMAL
 *  and 0 until set; initialisation returns to SPEC_TRIGGER_NORMAL).  Null
 *  device SPEC_ERR_FAILED; null mode or timeoutMs SPEC_ERR_INVALID_ARGUMENT;
 *  the maker's instruments SPEC_ERR_NOT_SUPPORTED. */
SPEC_API int SpecExt_GetTriggerMode(void* device, int* mode, int* timeoutMs);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PRISMORA_SDK_H */
