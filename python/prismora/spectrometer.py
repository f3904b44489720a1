"""The spectrometer: one open instrument of the library."""

from __future__ import annotations

import ctypes
import datetime as _dt
import os
import threading
import time
from dataclasses import dataclass, field
from typing import Callable, List, Optional, Tuple

import numpy as np

from . import _library, simulation
from ._library import SampleTimeCallback, SpecDeviceSettings, SpecHLSampleParams
from .errors import (SPEC_ERR_COLLECTION_STOPPED, SPEC_ERR_NOT_SUPPORTED, SPEC_SUCCESS,
                     ClosedError, CollectionStoppedError, NoInstrumentError, NotCalibratedError,
                     NotSupportedError, check, error_for)

#: Access code that makes discovery search Ocean Optics instruments too.
OCEAN_ACCESS_CODE = int(os.environ.get("PRISMORA_ACCESS_CODE", "47056"))

#: Measurement channels of the calibrated layer.
CHANNEL_RAW = 0
CHANNEL_ABSORBANCE = 1
CHANNEL_TRANSMITTANCE = 2
CHANNEL_INTENSITY = 3
CHANNEL_INTENSITY_LED = 4

MODE_ABSORBANCE = 0
MODE_TRANSMITTANCE = 1
MODE_RELATIVE_INTENSITY = 2
MODE_RAW = 3

#: Light-source selectors of :meth:`Spectrometer.light`.
LIGHT_OFF = 0
LIGHT_ON = 1

_open_lock = threading.Lock()


@dataclass(frozen=True)
class Limits:
    """Limits and defaults of the instrument (integration times in microseconds)."""

    integration_time_us: Tuple[int, int]
    scans_to_average: Tuple[int, int]
    boxcar_width: Tuple[int, int]
    window_nm: Tuple[float, float]
    led_wavelengths_nm: Tuple[float, ...]


@dataclass(frozen=True)
class StoreSpectrum:
    """The latest spectrum of the background collection.

    ``values[i]`` belongs to ``wavelengths[i]``; pixels outside the collection
    window are NaN.
    """

    wavelengths: np.ndarray
    values: np.ndarray
    timestamp_ms: int
    timestamp: _dt.datetime = field(init=False)

    def __post_init__(self) -> None:
        object.__setattr__(self, "timestamp", _dt.datetime.fromtimestamp(
            self.timestamp_ms / 1000.0, tz=_dt.timezone.utc))


def peak(wavelengths: np.ndarray, values: np.ndarray, lowest: bool = False
         ) -> Tuple[float, float]:
    """(wavelength, value) of the highest value (the lowest with ``lowest``), NaN ignored."""
    values = np.asarray(values, dtype=float)
    wavelengths = np.asarray(wavelengths, dtype=float)
    n = min(len(values), len(wavelengths))
    values, wavelengths = values[:n], wavelengths[:n]
    usable = np.isfinite(values) & np.isfinite(wavelengths)
    if not usable.any():
        raise ValueError("no values")
    index = np.where(usable)[0][np.argmin(values[usable]) if lowest
                                else np.argmax(values[usable])]
    return float(wavelengths[index]), float(values[index])


class Spectrometer:
    """An open instrument; use it as a context manager.

    >>> with prismora.Spectrometer.first() as spec:
    ...     counts = spec.intensities()

    The library serves one instrument at a time: open one, close it, then
    the next.  Every failing call raises a :class:`prismora.PrismoraError`.
    """

    def __init__(self, handle: int, *, _key: object = None) -> None:
        if _key is not _OPEN_KEY:
            raise TypeError("use Spectrometer.first() or prismora.open()")
        self._lib = _library.load()
        self._handle: Optional[int] = handle
        self._calibration: Optional[SpecHLSampleParams] = None
        self._callback = None  # keeps the search callback alive during the call
        self.model = self._text(self._lib.Spec_GetDeviceName, _library.SPEC_DEVICE_NAME_SIZE,
                                "Spec_GetDeviceName")
        self.serial = self._text(self._lib.Spec_GetSerialNumber,
                                 _library.SPEC_SERIAL_NUMBER_SIZE, "Spec_GetSerialNumber")
        self.firmware = self._text(self._lib.Spec_GetFirmwareVersion,
                                   _library.SPEC_FIRMWARE_VERSION_SIZE, "Spec_GetFirmwareVersion")
        product = ctypes.c_ushort()
        check(self._lib.Spec_GetProductID(self._h, ctypes.byref(product)), "Spec_GetProductID")
        self.product_id: int = product.value

    # ---------------------------------------------------------- lifecycle

    @classmethod
    def first(cls, *, access_code: int = OCEAN_ACCESS_CODE, initialize: bool = True
              ) -> "Spectrometer":
        """Finds and opens the first attached instrument.

        Args:
            access_code: enables the Ocean Optics search (the default does).
            initialize: start the background collection (needed for
                :meth:`latest`, and the start-up of Ocean Optics instruments).

        Raises:
            NoInstrumentError: nothing was found.
            DeviceAlreadyOpenError: another Spectrometer is still open.
        """
        lib = _library.load()
        with _open_lock:
            handles = (ctypes.c_void_p * 1)()
            count = ctypes.c_int(1)
            check(lib.Spec_GetDevices(access_code, b"", 0, handles, ctypes.byref(count)),
                  "Spec_GetDevices")
            if count.value < 1 or not handles[0]:
                raise NoInstrumentError(function="Spec_GetDevices")
            spec = cls(handles[0], _key=_OPEN_KEY)
        if initialize:
            try:
                check(lib.Spec_InitializeDevice(spec._h), "Spec_InitializeDevice")
            except BaseException:
                spec.close()
                raise
        return spec

    open = first

    def close(self) -> None:
        """Ends the connection (stops the background collection).  Idempotent."""
        if self._handle is None:
            return
        handle, self._handle = self._handle, None
        check(self._lib.Spec_TerminateDevice(ctypes.c_void_p(handle)), "Spec_TerminateDevice")

    @property
    def closed(self) -> bool:
        return self._handle is None

    def __enter__(self) -> "Spectrometer":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<Spectrometer {self.model!r} serial {self.serial!r} ({state})>"

    @property
    def _h(self) -> ctypes.c_void_p:
        if self._handle is None:
            raise ClosedError()
        return ctypes.c_void_p(self._handle)

    def _text(self, function: Callable[..., int], size: int, name: str) -> str:
        buffer = ctypes.create_string_buffer(size)
        check(function(self._h, buffer), name)
        return buffer.value.decode("latin-1")

    def _get_int(self, function: Callable[..., int], name: str) -> int:
        value = ctypes.c_int()
        check(function(self._h, ctypes.byref(value)), name)
        return value.value

    # --------------------------------------------------------- identity

    @property
    def pixel_count(self) -> int:
        """Usable pixels per spectrum."""
        return self._get_int(self._lib.Spec_GetNumberOfPixels, "Spec_GetNumberOfPixels")

    @property
    def max_intensity(self) -> int:
        """Full-scale count of one pixel."""
        return self._get_int(self._lib.Spec_GetMaximumIntensity, "Spec_GetMaximumIntensity")

    @property
    def connected(self) -> bool:
        """Whether the instrument still answers."""
        state = ctypes.c_ubyte()
        check(self._lib.Spec_GetConnectionState(self._h, ctypes.byref(state)),
              "Spec_GetConnectionState")
        return bool(state.value)

    @property
    def limits(self) -> Limits:
        """The instrument's limits and wavelength window."""
        settings = SpecDeviceSettings()
        try:
            check(self._lib.Spec_GetDeviceSettings(self._h, ctypes.byref(settings)),
                  "Spec_GetDeviceSettings")
            led = settings.vLedWavelengths
            count = 0
            if led.pBegin and led.pEnd:
                count = (ctypes.cast(led.pEnd, ctypes.c_void_p).value -
                         ctypes.cast(led.pBegin, ctypes.c_void_p).value) // 8
            leds = tuple(led.pBegin[i] for i in range(count))
            return Limits(
                integration_time_us=(settings.nMinSampleTime, settings.nMaxSampleTime),
                scans_to_average=(settings.nMinScansToAverage, settings.nMaxScansToAverage),
                boxcar_width=(settings.nMinBoxcarWidth, settings.nMaxBoxcarWidth),
                window_nm=(settings.fWavelengthWindowMin, settings.fWavelengthWindowMax),
                led_wavelengths_nm=leds)
        finally:
            if settings.vLedWavelengths.pBegin:
                _libc_free(ctypes.cast(settings.vLedWavelengths.pBegin, ctypes.c_void_p))

    @property
    def channels(self) -> List[int]:
        """Measurement channels this model offers."""
        channels = (ctypes.c_int * 8)()
        count = ctypes.c_uint(8)
        check(self._lib.Spec_GetChannelsSupported(self._h, channels, ctypes.byref(count)),
              "Spec_GetChannelsSupported")
        return list(channels[:count.value])

    # ---------------------------------------------------------- acquire

    def _array(self) -> np.ndarray:
        n = self.pixel_count
        if n <= 0:
            raise error_for(-1, "Spec_GetNumberOfPixels")
        return np.zeros(n, dtype=np.float64)

    def wavelengths(self) -> np.ndarray:
        """Wavelength of every pixel, nm."""
        out = self._array()
        check(self._lib.Spec_GetWavelengths(self._h, _double_ptr(out)), "Spec_GetWavelengths")
        return out

    def intensities(self, dark: bool = False) -> np.ndarray:
        """One spectrum in dark-corrected detector counts, one value per pixel.

        Args:
            dark: read the instrument's dark spectrum instead.
        """
        out = self._array()
        if dark:
            check(self._lib.Spec_GetDarkSpectra(self._h, _double_ptr(out)), "Spec_GetDarkSpectra")
        else:
            check(self._lib.Spec_GetSpectra(self._h, _double_ptr(out)), "Spec_GetSpectra")
        return out

    @property
    def integration_time_us(self) -> int:
        """Integration time of the active channel, microseconds."""
        return self._get_int(self._lib.Spec_GetIntegrationTime, "Spec_GetIntegrationTime")

    @integration_time_us.setter
    def integration_time_us(self, value: int) -> None:
        check(self._lib.Spec_SetIntegrationTime(self._h, int(value)), "Spec_SetIntegrationTime")

    @property
    def scans_to_average(self) -> int:
        """Scans averaged per spectrum (values below 1 are stored as 1)."""
        return self._get_int(self._lib.Spec_GetScansToAverage, "Spec_GetScansToAverage")

    @scans_to_average.setter
    def scans_to_average(self, value: int) -> None:
        check(self._lib.Spec_SetScansToAverage(self._h, int(value)), "Spec_SetScansToAverage")

    @property
    def boxcar_width(self) -> int:
        """Boxcar half-width in pixels (0: no smoothing)."""
        return self._get_int(self._lib.Spec_GetBoxcarWidth, "Spec_GetBoxcarWidth")

    @boxcar_width.setter
    def boxcar_width(self, value: int) -> None:
        check(self._lib.Spec_SetBoxcarWidth(self._h, int(value)), "Spec_SetBoxcarWidth")

    @property
    def channel(self) -> int:
        """Active measurement channel: 0 raw, 1 absorbance, 2 %T, 3 and 4 intensity."""
        return self._get_int(self._lib.Spec_GetActiveChannel, "Spec_GetActiveChannel")

    @channel.setter
    def channel(self, value: int) -> None:
        if not 0 <= int(value) <= 4:
            raise error_for(-6, "Spec_SetActiveChannel")
        check(self._lib.Spec_SetActiveChannel(self._h, int(value)), "Spec_SetActiveChannel")

    def light(self, selector: int) -> None:
        """Switches the light source: 0 off, 1 lamp or LED A, 2 LED B, 3 LED C, 4 level LED."""
        check(self._lib.Spec_SetStrobeEnable(self._h, int(selector)), "Spec_SetStrobeEnable")

    # -------------------------------------------------------- calibrate

    def _params(self, window: Optional[Tuple[float, float]], smoothing: Optional[int]
                ) -> SpecHLSampleParams:
        if window is None:
            window = self.limits.window_nm
            if not window[1] > window[0]:
                wl = self.wavelengths()
                window = (float(wl[0]), float(wl[-1]))
        low, high = float(window[0]), float(window[1])
        if not low < high:
            raise error_for(-6, "window")
        params = SpecHLSampleParams()
        params.fWavelengthRangeMin = low
        params.fWavelengthRangeMax = high
        params.nWavelengthSmoothing = self.boxcar_width if smoothing is None else int(smoothing)
        params.nSamplesToAverage = self.scans_to_average
        params.nSampleTime = max(1, self.integration_time_us // 1000)
        return params

    def calibrate(self, window: Optional[Tuple[float, float]] = None,
                  smoothing: Optional[int] = None,
                  on_trial: Optional[Callable[[int], None]] = None) -> int:
        """Calibrates absorbance and %T on the blank in the light path.

        Dark sample with the light off, search of the integration time that
        fills the detector, reference sample at that time, and the dark scaled
        to the reference time.  With a simulated instrument that has a
        waiting sample, the sample is then put in the light path.

        Args:
            window: (min_nm, max_nm) for the search and the calibrated values
                (default: the instrument's window).
            smoothing: boxcar half-width (default: the current width).
            on_trial: called with each trial integration time (ms) of the
                search.  It runs while the library holds its device lock, so
                it must not call this object.

        Returns:
            The integration time found, in milliseconds.
        """
        params = self._params(window, smoothing)
        self.channel = CHANNEL_ABSORBANCE
        check(self._lib.SpecHL_TakeDarkSample(self._h, ctypes.byref(params), True, True),
              "SpecHL_TakeDarkSample")
        found = ctypes.c_int(0)
        callback = SampleTimeCallback(on_trial) if on_trial else SampleTimeCallback()
        self._callback = callback
        try:
            check(self._lib.SpecHL_FindOptimalSampleTime(self._h, ctypes.byref(params),
                                                         ctypes.byref(found), callback),
                  "SpecHL_FindOptimalSampleTime")
        finally:
            self._callback = None
        params.nSampleTime = found.value
        check(self._lib.SpecHL_SetRefSample(self._h, ctypes.byref(params), True),
              "SpecHL_SetRefSample")
        check(self._lib.SpecHL_ScaleDarkSampleTimeToRef(self._h), "SpecHL_ScaleDarkSampleTimeToRef")
        self._calibration = params
        simulation._insert_waiting_samples()
        return found.value

    def _calibrated(self, channel: int, mode: int) -> np.ndarray:
        if self._calibration is None:
            raise NotCalibratedError()
        if self.channel != channel:
            self.channel = channel  # channels 1 and 2 share one calibration
        out = self._array()
        count = ctypes.c_int(len(out))
        check(self._lib.SpecHL_GetCalibratedSpectra(self._h, ctypes.byref(self._calibration), True,
                                                    mode, _double_ptr(out), ctypes.byref(count)),
              "SpecHL_GetCalibratedSpectra")
        return out

    def absorbance(self) -> np.ndarray:
        """Absorbance of what is in the light path, per pixel (NaN outside the window).

        Raises NotCalibratedError before :meth:`calibrate`.
        """
        return self._calibrated(CHANNEL_ABSORBANCE, MODE_ABSORBANCE)

    def transmittance(self) -> np.ndarray:
        """Percent transmittance per pixel (NaN outside the window)."""
        return self._calibrated(CHANNEL_TRANSMITTANCE, MODE_TRANSMITTANCE)

    # ---------------------------------------------------------- collect

    def collect(self, enable: bool = True) -> None:
        """Lets the background collection store spectra of the active channel.

        After :meth:`calibrate` it stores absorbance (channel 1); on channel 0
        raw counts.  Needs the instrument opened with ``initialize=True``.
        """
        check(self._lib.Spec_SetActiveChannelCalibrationState(self._h, 1 if enable else 0),
              "Spec_SetActiveChannelCalibrationState")

    def latest(self) -> Optional[StoreSpectrum]:
        """The latest spectrum of the background collection, without waiting.

        Returns None while nothing has been collected.

        Raises:
            CollectionStoppedError: the collection stopped after a failed step
                (the exception's ``spectrum`` holds the last record).
            NotSupportedError: no collection runs (``spectrum`` as above).
        """
        values = self._array()
        count = ctypes.c_int(0)
        stamp = ctypes.c_int64(0)
        status = self._lib.SpecHL_GetCalibratedSpectraFromStore(
            self._h, _double_ptr(values), ctypes.byref(count), ctypes.byref(stamp))
        record = None
        if count.value > 0:
            n = min(count.value, len(values))
            record = StoreSpectrum(self.wavelengths()[:n], values[:n].copy(), stamp.value)
        if status != SPEC_SUCCESS:
            error = error_for(status, "SpecHL_GetCalibratedSpectraFromStore")
            if status in (SPEC_ERR_COLLECTION_STOPPED, SPEC_ERR_NOT_SUPPORTED):
                assert isinstance(error, (CollectionStoppedError, NotSupportedError))
                error.spectrum = record
            raise error
        return record

    def wait_for_latest(self, newer_than: Optional[StoreSpectrum] = None,
                        timeout: float = 10.0, poll: float = 0.02) -> StoreSpectrum:
        """Waits until the store holds a spectrum newer than ``newer_than``.

        Raises TimeoutError when none arrives within ``timeout`` seconds.
        """
        deadline = time.monotonic() + timeout
        while True:
            record = self.latest()
            if record is not None and (newer_than is None
                                       or record.timestamp_ms != newer_than.timestamp_ms):
                return record
            if time.monotonic() > deadline:
                raise TimeoutError(f"no new spectrum from the background collection in {timeout} s")
            time.sleep(poll)


_OPEN_KEY = object()


def open(*, access_code: int = OCEAN_ACCESS_CODE, initialize: bool = True) -> Spectrometer:
    """Finds and opens the first instrument (see :meth:`Spectrometer.first`)."""
    return Spectrometer.first(access_code=access_code, initialize=initialize)


def _double_ptr(array: np.ndarray) -> "ctypes._Pointer[ctypes.c_double]":
    assert array.dtype == np.float64 and array.flags["C_CONTIGUOUS"]
    return array.ctypes.data_as(ctypes.POINTER(ctypes.c_double))


_libc = ctypes.CDLL(None)
_libc.free.argtypes = [ctypes.c_void_p]
_libc.free.restype = None


def _libc_free(pointer: ctypes.c_void_p) -> None:
    _libc.free(pointer)


def library_version() -> Tuple[int, int]:
    """(major, minor) of the loaded library."""
    major, minor = ctypes.c_int(), ctypes.c_int()
    check(_library.load().Spec_GetDLLVersion(ctypes.byref(major), ctypes.byref(minor)),
          "Spec_GetDLLVersion")
    return major.value, minor.value
