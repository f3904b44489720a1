"""The spectrometer: one open instrument of the library."""

from __future__ import annotations

import atexit
import ctypes
import datetime as _dt
import difflib
import gc
import numbers
import os
import threading
import time
import types
import weakref
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple

import numpy as np

from . import _display, _library, log, simulation, writers
from ._interrupts import deferring
from ._library import SampleTimeCallback, SpecDeviceSettings, SpecHLSampleParams
from ._text import printable, raw_bytes
from .errors import (SPEC_ERR_COLLECTION_STOPPED, SPEC_ERR_DEVICE_ALREADY_OPEN,
                     SPEC_ERR_NOT_SUPPORTED, SPEC_ERR_WAIT_TIMEOUT, SPEC_SUCCESS, CalibrationError, ClosedError,
                     CollectionStoppedError, DeviceAlreadyOpenError, InvalidArgumentError,
                     NoChannelError, NoInstrumentError, NotCalibratedError, NotSupportedError,
                     PrismoraError, WaitTimeoutError, check, error_for)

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

#: Names of the channels, as messages give them.
CHANNEL_NAMES = {CHANNEL_RAW: "raw", CHANNEL_ABSORBANCE: "absorbance",
                 CHANNEL_TRANSMITTANCE: "%T", CHANNEL_INTENSITY: "intensity",
                 CHANNEL_INTENSITY_LED: "intensity (LED)"}


def _calibration_group(channel: int) -> int:
    """Channels 1 and 2 share one dark and reference."""
    return CHANNEL_ABSORBANCE if channel == CHANNEL_TRANSMITTANCE else channel

#: Light-source selectors of :meth:`Spectrometer.light`.
LIGHT_OFF = 0
LIGHT_ON = 1

#: USB vendor ids of the two kinds of instrument.
MAKER_VENDOR_ID = 0x1C6B
OCEAN_VENDOR_ID = 0x2457

_usb_models: Optional[Mapping[Tuple[int, int], str]] = None


def usb_models() -> Mapping[Tuple[int, int], str]:
    """The models the library serves, by their USB ids ``(vendor, product)``:
    the model the ids stand for, as the library lists it (``SpecExt_GetModels``).
    The library's display names follow an older table: 2457:1012, an HR4000,
    shows as "Ocean Optics USB4000"."""
    global _usb_models
    if _usb_models is None:
        lib = _library.load()
        count = ctypes.c_int()
        check(lib.SpecExt_GetModels(None, 0, ctypes.byref(count)), "SpecExt_GetModels")
        entries = (_library.SpecExtModel * count.value)()
        check(lib.SpecExt_GetModels(entries, count.value, ctypes.byref(count)),
              "SpecExt_GetModels")
        _usb_models = types.MappingProxyType({
            (e.nVendorId, e.nProductId): e.szModelName.decode("ascii", "replace")
            for e in entries[:count.value]})
    return _usb_models


def __getattr__(name: str) -> Any:
    # USB_MODELS: the table of usb_models(), read from the library on first use.
    if name == "USB_MODELS":
        return usb_models()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

#: A pixel is saturated from this fraction of the detector's full scale on.
SATURATION_FRACTION = 0.98

_open_lock = threading.RLock()

# The instruments opened in worker processes (prismora._worker, which the
# package imports, puts itself here): route(), with_held(), close_all().
_workers: Any = None

# Spectrometers of this process that are open (for messages and the exit).
_live: "weakref.WeakSet[Spectrometer]" = weakref.WeakSet()
# Handles whose Spectrometer was lost while the library was calling back
# into Python (it may hold its device lock there): closed at the next chance.
_pending_close: List[int] = []
_pending_lock = threading.Lock()


def _terminate(handle: int) -> None:
    lib = _library.load()
    lib.Spec_TerminateDevice(ctypes.c_void_p(handle))


def _release(handle: int) -> None:
    """Finalizer of a Spectrometer that was never closed: frees the instrument."""
    if log.in_library_callback():
        with _pending_lock:
            _pending_close.append(handle)
        return
    _terminate(handle)


def _close_pending() -> None:
    if log.in_library_callback():
        return
    with _pending_lock:
        handles = list(_pending_close)
        _pending_close.clear()
    for handle in handles:
        _terminate(handle)


def _open_instruments() -> List["Spectrometer"]:
    return [spec for spec in list(_live) if not spec.closed]


def _already_open_error(function: str) -> DeviceAlreadyOpenError:
    others = _open_instruments()
    detail = (f"{others[0]!r} is still open in this process: close() it (or use `with`) first"
              if others else "another instrument is open in this process")
    return DeviceAlreadyOpenError(
        f"{function}: device already open (SPEC_ERR_DEVICE_ALREADY_OPEN, -2): the library "
        f"serves one instrument per process; {detail}, or call prismora.close_all() (which "
        f"also closes one a notebook's output history still holds); another instrument "
        f"opens beside it in a worker process: Spectrometer.first(serial=..., worker=True)",
        function=function)


def close_all() -> int:
    """Closes every instrument this process holds open, also a Spectrometer
    that something else still refers to (a notebook's output history, a
    variable of another cell): that object stays, closed.  Returns how many
    were closed."""
    with _open_lock:
        _close_pending()
    closed = 0
    for spec in _open_instruments():
        spec.close()
        closed += 1
    return closed + (_workers.close_all() if _workers is not None else 0)


def _vendor_of(product_id: int) -> int:
    # The two vendors' product ids do not overlap.
    for vendor, product in usb_models():
        if product == product_id:
            return vendor
    return MAKER_VENDOR_ID


@dataclass(frozen=True)
class DeviceInfo:
    """An attached instrument, as :func:`list_devices` reports it: ``model``
    is the model its USB ids stand for ("Ocean Optics HR4000"),
    ``display_name`` the library's name of it."""

    vendor_id: int
    product_id: int
    model: str
    serial: str
    firmware: str
    display_name: str = ""
    #: True for the instrument this process has open (see list_devices()).
    is_open: bool = False

    @property
    def usb_id(self) -> str:
        """``"vid:pid"`` in hexadecimal, e.g. ``"1c6b:0009"``."""
        return f"{self.vendor_id:04x}:{self.product_id:04x}"

    @property
    def usb_model(self) -> str:
        """The model by its USB ids ("Ocean Optics HR4000"), "" when unknown."""
        return usb_models().get((self.vendor_id, self.product_id), "")

    @property
    def kind(self) -> str:
        """``"ocean"`` for Ocean Optics instruments, ``"maker"`` for the maker's own."""
        return "ocean" if self.vendor_id == OCEAN_VENDOR_ID else "maker"

    def open(self, *, initialize: bool = True) -> "Spectrometer":
        """Opens this instrument (by its serial number)."""
        return Spectrometer.first(serial=self.serial, initialize=initialize)

    def __str__(self) -> str:
        text = f"{self.usb_id}  {self.model or '(no name)'}  serial {self.serial or '-'}"
        return text + "  (open)" if self.is_open else text


def list_devices(*, access_code: int = OCEAN_ACCESS_CODE) -> List[DeviceInfo]:
    """Every attached instrument of both kinds, without opening any for good.

    Each instrument is opened, identified and closed again.  Ocean Optics
    instruments are listed with the access code (the default).  Instruments
    that do not answer are left out.

    While this process has an instrument open the library searches for no
    others: the list is then the open instrument, marked ``is_open``
    (:func:`close_all` closes it, and the next call lists them all).
    """
    lib = _library.load()
    with _open_lock:
        _close_pending()
        capacity = 16
        while True:
            items = (_library.SpecExtInstrument * capacity)()
            count = ctypes.c_int(0)
            status = lib.SpecExt_ListInstruments(access_code, items, capacity,
                                                 ctypes.byref(count))
            if status == SPEC_ERR_DEVICE_ALREADY_OPEN:
                gc.collect()
                _close_pending()
                status = lib.SpecExt_ListInstruments(access_code, items, capacity,
                                                     ctypes.byref(count))
            if status == SPEC_ERR_DEVICE_ALREADY_OPEN:
                held = _open_instruments()
                if not held:
                    raise _already_open_error("SpecExt_ListInstruments")
                return _with_workers([
                    DeviceInfo(spec.vendor_id, spec.product_id, spec.model, spec.serial,
                               spec.firmware, display_name=spec.display_name, is_open=True)
                    for spec in held])
            check(status, "SpecExt_ListInstruments")
            if count.value <= capacity:
                break
            capacity = count.value
    models = usb_models()

    def model_of(item: Any) -> str:
        return (models.get((item.nVendorId, item.nProductId), "")
                or printable(item.szDisplayName))

    return _with_workers([DeviceInfo(item.nVendorId, item.nProductId, model_of(item),
                                     printable(item.szSerialNumber),
                                     printable(item.szFirmwareVersion),
                                     display_name=printable(item.szDisplayName))
                          for item in items[:count.value]])


def _with_workers(devices: List[DeviceInfo]) -> List[DeviceInfo]:
    """The list with the instruments that worker processes hold marked open."""
    return _workers.with_held(devices) if _workers is not None else devices


#: The trigger modes, in the library's numbering (SPEC_TRIGGER_*).
TRIGGER_MODES = ("normal", "software", "external-sync", "external-edge")
#: Trigger time-out a trigger mode starts with, seconds.
DEFAULT_TRIGGER_TIMEOUT_S = 10.0


def _trigger_mode_number(value: Any) -> int:
    if not isinstance(value, str) or value not in TRIGGER_MODES:
        raise InvalidArgumentError(
            f"trigger_mode must be one of {', '.join(repr(m) for m in TRIGGER_MODES)}, not {value!r}",
            status=-6, function="trigger_mode")
    return TRIGGER_MODES.index(value)


def _trigger_timeout_ms(value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or not \
            (0.001 <= float(value) <= 3600.0):
        raise InvalidArgumentError(
            f"trigger_timeout_s must be a number of seconds from 0.001 to 3600, not {value!r}",
            status=-6, function="trigger_timeout_s")
    return max(1, round(float(value) * 1000))


def _whole_number(value: Any, what: str, low: int, high: int, unit: str, model: str) -> int:
    """``value`` as an int within low..high, else InvalidArgumentError (a ValueError)."""
    allowed = f"{low}..{high}{unit}"
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise InvalidArgumentError(
            f"{what} must be a whole number ({allowed} for the {model}), not {value!r}",
            status=-6, function=what)
    number = int(value)
    if not low <= number <= high:
        raise InvalidArgumentError(
            f"{what} {number}{unit} is outside the {model}'s range {allowed}",
            status=-6, function=what)
    return number


@dataclass(frozen=True)
class Spectrum:
    """One spectrum in detector counts with what it was measured with.

    ``saturated`` is True when at least one pixel reached the detector's full
    scale (``full_scale``, the raw counts its converter can reach): those
    pixels' values are clipped and not to be trusted.
    """

    wavelengths: np.ndarray
    intensities: np.ndarray
    saturated: bool
    saturated_pixels: int
    full_scale: int
    integration_time_us: int
    scans_to_average: int
    boxcar_width: int
    dark_correction: bool
    model: str
    serial: str
    firmware: str
    usb_id: str
    time: _dt.datetime
    usb_model: str = ""
    display_name: str = ""
    nonlinearity_corrected: bool = False
    stray_light_corrected: bool = False

    def measurement(self) -> "writers.Measurement":
        """This spectrum for the writers (quantity "counts")."""
        return writers.Measurement(
            quantity="counts", wavelengths=self.wavelengths, values=self.intensities,
            model=self.model, usb_model=self.usb_model, display_name=self.display_name,
            serial=self.serial, firmware=self.firmware,
            integration_time_us=self.integration_time_us,
            scans_to_average=self.scans_to_average, boxcar_width=self.boxcar_width,
            time=self.time, full_scale=self.full_scale, saturated=self.saturated,
            saturated_pixels=self.saturated_pixels,
            nonlinearity_corrected=self.nonlinearity_corrected,
            stray_light_corrected=self.stray_light_corrected)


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

    It covers the pixels inside the instrument's collection window:
    ``values[i]`` belongs to ``wavelengths[i]``.  ``sequence`` is the number
    the store gave the record (1, 2, 3 ... from the instrument's
    initialisation); a step of more than one between two records a reader
    saw means records were replaced before it could read them.
    """

    wavelengths: np.ndarray
    values: np.ndarray
    timestamp_ms: int
    sequence: int = 0
    timestamp: _dt.datetime = field(init=False)

    def __post_init__(self) -> None:
        object.__setattr__(self, "timestamp", _dt.datetime.fromtimestamp(
            self.timestamp_ms / 1000.0, tz=_dt.timezone.utc))


class StoreReader:
    """Follows the background collection record by record.

    Iterating yields every new spectrum as the store receives it, waiting
    in the library (no polling) between them; the iteration ends when the
    collection no longer runs (the instrument was closed), and raises
    CollectionStoppedError when it failed.  ``received`` counts the
    spectra this reader returned, ``missed`` those the store replaced
    before this reader could read them (gaps in the sequence).

    >>> reader = spec.reader()
    >>> for record in reader:
    ...     use(record)
    ...     if reader.received == 100:
    ...         break
    """

    def __init__(self, spec: "Spectrometer", timeout: float = 10.0) -> None:
        self._spec = spec
        self.timeout = timeout
        self.last_sequence = 0
        self.received = 0
        self.missed = 0

    def next(self, timeout: Optional[float] = None) -> StoreSpectrum:
        """The next spectrum after the last one this reader returned.

        Raises WaitTimeoutError (a TimeoutError) when none arrives within
        ``timeout`` seconds (default: the reader's), and the errors of
        :meth:`Spectrometer.latest` otherwise.
        """
        record = self._spec.wait_for_latest(
            after_sequence=self.last_sequence,
            timeout=self.timeout if timeout is None else timeout)
        # Records stored before the reader's first one are not its gaps.
        if self.last_sequence and record.sequence > self.last_sequence + 1:
            self.missed += record.sequence - self.last_sequence - 1
        self.last_sequence = record.sequence
        self.received += 1
        return record

    def __iter__(self) -> "StoreReader":
        return self

    def __next__(self) -> StoreSpectrum:
        try:
            return self.next()
        except NotSupportedError:
            raise StopIteration from None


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

    The library serves one instrument per process: a second one opens in a
    worker process of its own behind the same API (``first(serial=...)``
    while one is open, ``worker=True``, :func:`prismora.open_all`).  Every
    failing call raises a :class:`prismora.PrismoraError`.
    """

    def __init__(self, handle: int, *, _key: object = None) -> None:
        if _key is not _OPEN_KEY:
            raise TypeError("use Spectrometer.first() or prismora.open()")
        self._lib = _library.load()
        self._handle: Optional[int] = handle
        self._calibration: Optional[SpecHLSampleParams] = None
        # The settings the dark and reference were taken at, and the ones
        # set through this object since (name -> value).
        self._calibrated_at: Dict[str, int] = {}
        self._settings_now: Dict[str, int] = {}
        # The detector corrections as set through this object (off at the start).
        self._corrections: Dict[str, bool] = {_NONLINEARITY: False, _STRAY_LIGHT: False}
        self._collecting = False
        self._active_channel: Optional[int] = None  # as last set through this object
        self._light = LIGHT_ON  # the light-source selector last set through this object
        self._callback = None  # keeps the search callback alive during the call
        #: The library's name of the model (Spec_GetDeviceName); it follows
        #: an older table (an HR4000 shows as "Ocean Optics USB4000").
        self.display_name = self._text(self._lib.Spec_GetDeviceName,
                                       _library.SPEC_DEVICE_NAME_SIZE, "Spec_GetDeviceName")
        self.serial = self._text(self._lib.Spec_GetSerialNumber,
                                 _library.SPEC_SERIAL_NUMBER_SIZE, "Spec_GetSerialNumber")
        self.firmware = self._text(self._lib.Spec_GetFirmwareVersion,
                                   _library.SPEC_FIRMWARE_VERSION_SIZE, "Spec_GetFirmwareVersion")
        product = ctypes.c_ushort()
        check(self._lib.Spec_GetProductID(self._h, ctypes.byref(product)), "Spec_GetProductID")
        self.product_id: int = product.value
        self.vendor_id: int = _vendor_of(self.product_id)
        #: The model its USB ids stand for ("Ocean Optics HR4000"), else the
        #: library's name: what summaries, files and plots name.
        self.model: str = self.usb_model or self.display_name
        _live.add(self)
        # What latest() needs, read now: the store is read without the
        # device lock, and latest() must not wait for it either.
        self._store_pixels = self.pixel_count
        self._store_wavelengths: Optional[np.ndarray] = None
        try:
            self._store_wavelengths = self.wavelengths()
        except PrismoraError:
            pass  # no wavelength table: latest() reports it
        self._sealed = True

    def __setattr__(self, name: str, value: Any) -> None:
        # A misspelt setting (integration_time_ms for integration_time_us)
        # would otherwise be a new attribute that changes nothing.
        if (getattr(self, "_sealed", False) and not name.startswith("_")
                and name not in self.__dict__ and not hasattr(type(self), name)):
            public = sorted(n for n in dir(type(self)) if not n.startswith("_")
                            and isinstance(getattr(type(self), n), property)
                            and getattr(type(self), n).fset is not None)
            close = difflib.get_close_matches(name, public, n=1, cutoff=0.6)
            hint = f"; did you mean {close[0]}?" if close else f"; settable: {', '.join(public)}"
            raise AttributeError(f"Spectrometer has no attribute {name!r}{hint}")
        object.__setattr__(self, name, value)

    def _repr_html_(self) -> str:
        return _display.spectrometer_html(self)

    @property
    def usb_id(self) -> str:
        """``"vid:pid"`` in hexadecimal, e.g. ``"2457:1022"`` for a USB4000."""
        return f"{self.vendor_id:04x}:{self.product_id:04x}"

    @property
    def usb_model(self) -> str:
        """The model by its USB ids ("Ocean Optics HR4000"), "" when unknown;
        :attr:`display_name` is the library's name, which follows an older
        table."""
        return usb_models().get((self.vendor_id, self.product_id), "")

    def __copy__(self) -> "Spectrometer":
        raise TypeError("a Spectrometer cannot be copied: it owns the instrument (closing a "
                        "copy would close it); pass the object itself")

    def __deepcopy__(self, memo: object) -> "Spectrometer":
        return self.__copy__()

    def __reduce_ex__(self, protocol: object) -> Any:
        raise TypeError("a Spectrometer cannot be pickled: it owns an open instrument")

    # ---------------------------------------------------------- lifecycle

    @classmethod
    def first(cls, *, serial: Optional[str] = None, access_code: int = OCEAN_ACCESS_CODE,
              initialize: bool = True, worker: Optional[bool] = None) -> "Spectrometer":
        """Finds and opens the first attached instrument, or the one with ``serial``.

        Args:
            serial: open only the instrument with this serial number (as
                :func:`list_devices` shows it).
            access_code: enables the Ocean Optics search (the default does).
            initialize: start the background collection (needed for
                :meth:`latest`, and the start-up of Ocean Optics instruments).
            worker: True opens the instrument in a worker process of its own,
                False in this process; by default a ``serial`` other than
                that of the instrument open in this process opens in a
                worker (see docs/python.md, "Several instruments").

        Raises:
            NoInstrumentError: nothing (or nothing with that serial) was found.
            DeviceAlreadyOpenError: another Spectrometer of this process is
                still open (one that is no longer referenced is closed first).
        """
        if serial is not None and (not isinstance(serial, str) or not serial
                                   or len(raw_bytes(serial)) >= 64):
            raise InvalidArgumentError(
                f"serial must be a serial number text (1..63 characters), not {serial!r}",
                status=-6, function="serial")
        if _workers is not None:
            opened, serial = _workers.route(serial, worker, access_code, initialize)
            if opened is not None:
                return opened
        lib = _library.load()
        with _open_lock:
            _close_pending()
            handles = (ctypes.c_void_p * 1)()
            count = ctypes.c_int(1)
            if serial is not None:
                check(lib.SpecExt_SelectSerialNumber(raw_bytes(serial)),
                      "SpecExt_SelectSerialNumber")
            try:
                status = lib.Spec_GetDevices(access_code, b"", 0, handles, ctypes.byref(count))
                if status == SPEC_ERR_DEVICE_ALREADY_OPEN:
                    # A Spectrometer that is no longer referenced but not yet
                    # collected still holds the instrument.
                    gc.collect()
                    _close_pending()
                    count.value = 1
                    status = lib.Spec_GetDevices(access_code, b"", 0, handles,
                                                 ctypes.byref(count))
            finally:
                if serial is not None:
                    lib.SpecExt_SelectSerialNumber(None)
            if status == SPEC_ERR_DEVICE_ALREADY_OPEN:
                raise _already_open_error("Spec_GetDevices")
            check(status, "Spec_GetDevices")
            if count.value < 1 or not handles[0]:
                if serial is not None:
                    raise NoInstrumentError(
                        f"Spec_GetDevices: no instrument with serial {serial!r} found",
                        function="Spec_GetDevices")
                raise NoInstrumentError(function="Spec_GetDevices")
            handle = handles[0]
            try:
                spec = cls(handle, _key=_OPEN_KEY)
            except BaseException:
                _terminate(handle)
                raise
            # From here on a lost Spectrometer frees the instrument.
            spec._finalizer = weakref.finalize(spec, _release, handle)
        if initialize:
            try:
                check(lib.Spec_InitializeDevice(spec._h), "Spec_InitializeDevice")
            except BaseException:
                spec.close()
                raise
        return spec

    open = first

    def close(self) -> None:
        """Ends the connection (stops the background collection).  Idempotent.

        A Spectrometer that is no longer referenced is closed too (when it is
        collected), so a lost one never keeps the instrument.
        """
        if self._handle is None:
            return
        handle, self._handle = self._handle, None
        finalizer = getattr(self, "_finalizer", None)
        if finalizer is not None and finalizer.detach() is None:
            return  # already freed by the finalizer (at interpreter exit)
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
        return printable(buffer.value)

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

    @deferring
    def intensities(self, dark: bool = False, *, correct_nonlinearity: Optional[bool] = None,
                    correct_stray_light: Optional[bool] = None) -> np.ndarray:
        """One spectrum in dark-corrected detector counts, one value per pixel.

        Args:
            dark: read a dark spectrum instead, with the light source off
                for the read and then back as :meth:`light` last set it
                (on by default), also when the read fails.  The Prismora
                (product id 6) and the Ocean Optics instruments have no
                masked dark reading: with the light on their "dark" is a
                light reading.
            correct_nonlinearity: this read with (True) or without (False) the
                detector's nonlinearity correction; None as
                :attr:`nonlinearity_correction` is set, which holds again
                after the read.
            correct_stray_light: the same for the stray-light correction.

        Raises NotSupportedError when a correction is asked for on the
        maker's instruments, which store none.
        """
        wanted = {_NONLINEARITY: correct_nonlinearity, _STRAY_LIGHT: correct_stray_light}
        changed = []
        try:
            for name, on in wanted.items():
                if on is not None and bool(on) != self._corrections[name]:
                    self._set_correction(name, on)
                    changed.append(name)
            out = self._array()
            if dark:
                check(self._lib.Spec_SetStrobeEnable(self._h, LIGHT_OFF), "Spec_SetStrobeEnable")
                status = self._lib.Spec_GetDarkSpectra(self._h, _double_ptr(out))
                # The read's failure is the one reported.
                back = self._lib.Spec_SetStrobeEnable(self._h, self._light) \
                    if self._light != LIGHT_OFF else 0
                check(status, "Spec_GetDarkSpectra")
                check(back, "Spec_SetStrobeEnable")
            else:
                status = self._lib.Spec_GetSpectra(self._h, _double_ptr(out))
                if status == SPEC_ERR_NOT_SUPPORTED and any(self._corrections.values()):
                    raise NotSupportedError(
                        "the detector corrections apply to dark-corrected counts: switch "
                        "dark_correction on, or the corrections off", status=status,
                        function="Spec_GetSpectra")
                check(status, "Spec_GetSpectra")
            return out
        finally:
            for name in changed:
                self._set_correction(name, not self._corrections[name])

    @property
    def integration_time_us(self) -> int:
        """Integration time of the active channel, microseconds.

        Set it to a whole number within :attr:`integration_time_range_us`;
        anything else raises :class:`InvalidArgumentError` (a ValueError)
        naming the range, before the library is asked.
        """
        return self._get_int(self._lib.Spec_GetIntegrationTime, "Spec_GetIntegrationTime")

    @integration_time_us.setter
    def integration_time_us(self, value: int) -> None:
        low, high = self.integration_time_range_us
        number = _whole_number(value, "integration time", low, high, " µs", self.model_name)
        check(self._lib.Spec_SetIntegrationTime(self._h, number), "Spec_SetIntegrationTime")
        self._settings_now["integration time"] = number

    @property
    def integration_time_range_us(self) -> Tuple[int, int]:
        """(shortest, longest) integration time the instrument accepts, µs."""
        return (self._get_int(self._lib.Spec_GetMinSampleTime, "Spec_GetMinSampleTime"),
                self._get_int(self._lib.Spec_GetMaxSampleTime, "Spec_GetMaxSampleTime"))

    def _min_max(self, function: Callable[..., int], name: str) -> Tuple[int, int]:
        low, high = ctypes.c_int(), ctypes.c_int()
        check(function(self._h, ctypes.byref(low), ctypes.byref(high)), name)
        return low.value, high.value

    @property
    def scans_to_average(self) -> int:
        """Scans averaged per spectrum, within :attr:`scans_to_average_range`."""
        return self._get_int(self._lib.Spec_GetScansToAverage, "Spec_GetScansToAverage")

    @scans_to_average.setter
    def scans_to_average(self, value: int) -> None:
        low, high = self.scans_to_average_range
        number = _whole_number(value, "scans to average", low, high, "", self.model_name)
        check(self._lib.Spec_SetScansToAverage(self._h, number), "Spec_SetScansToAverage")
        self._settings_now["scans to average"] = number

    @property
    def scans_to_average_range(self) -> Tuple[int, int]:
        """(fewest, most) scans to average."""
        return self._min_max(self._lib.Spec_GetMinMaxScansToAverage,
                             "Spec_GetMinMaxScansToAverage")

    @property
    def boxcar_width(self) -> int:
        """Boxcar half-width in pixels (0: no smoothing), within :attr:`boxcar_width_range`."""
        return self._get_int(self._lib.Spec_GetBoxcarWidth, "Spec_GetBoxcarWidth")

    @boxcar_width.setter
    def boxcar_width(self, value: int) -> None:
        low, high = self.boxcar_width_range
        number = _whole_number(value, "boxcar width", low, high, "", self.model_name)
        check(self._lib.Spec_SetBoxcarWidth(self._h, number), "Spec_SetBoxcarWidth")
        self._settings_now["boxcar width"] = number

    @property
    def boxcar_width_range(self) -> Tuple[int, int]:
        """(narrowest, widest) boxcar half-width."""
        return self._min_max(self._lib.Spec_GetMinMaxBoxcarWidth, "Spec_GetMinMaxBoxcarWidth")

    @property
    def dark_correction(self) -> bool:
        """Whether spectra are corrected by the detector's dark pixels (default True).

        The setting belongs to the library, so it holds for the whole process
        and for the next instrument too.
        """
        flag = ctypes.c_ubyte()
        check(self._lib.Spec_GetUseDarkPixelCorrection(ctypes.byref(flag)),
              "Spec_GetUseDarkPixelCorrection")
        return bool(flag.value)

    @dark_correction.setter
    def dark_correction(self, value: bool) -> None:
        if not isinstance(value, (bool, np.bool_)) and value not in (0, 1):
            raise InvalidArgumentError(f"dark_correction must be True or False, not {value!r}",
                                       status=-6, function="dark_correction")
        check(self._lib.Spec_SetUseDarkPixelCorrection(1 if value else 0),
              "Spec_SetUseDarkPixelCorrection")

    @property
    def nonlinearity_correction(self) -> bool:
        """Whether every spectrum is corrected for the detector's nonlinearity
        (default False): each dark-corrected value divided by the instrument's
        own polynomial at that value (:attr:`detector_corrections`), once per
        read.  Ocean Optics instruments only: setting it True on the maker's
        instruments raises NotSupportedError.  A change makes an earlier
        :meth:`calibrate` stale (CalibrationError) until it is set back."""
        return self._corrections[_NONLINEARITY]

    @nonlinearity_correction.setter
    def nonlinearity_correction(self, value: bool) -> None:
        self._set_correction(_NONLINEARITY, value)

    @property
    def stray_light_correction(self) -> bool:
        """Whether the light the instrument scatters (its stray-light
        fraction times the spectrum's mean value) is taken off every
        dark-corrected (and linearised) value (default False); as
        :attr:`nonlinearity_correction` otherwise."""
        return self._corrections[_STRAY_LIGHT]

    @stray_light_correction.setter
    def stray_light_correction(self, value: bool) -> None:
        self._set_correction(_STRAY_LIGHT, value)

    # --------------------------------------------------------- triggers

    @property
    def trigger_mode(self) -> str:
        """How spectra are started: ``"normal"`` (free running, the default),
        ``"software"``, ``"external-sync"`` or ``"external-edge"``.  In the
        three trigger modes every read waits for a trigger of the
        instrument's trigger input, at most :attr:`trigger_timeout_s`, and
        raises :class:`TriggerTimeoutError` (a TimeoutError) when none came;
        the instrument stays usable.  Ocean Optics instruments other than the
        USB2000+ only: elsewhere NotSupportedError."""
        return TRIGGER_MODES[self._trigger()[0]]

    @trigger_mode.setter
    def trigger_mode(self, value: str) -> None:
        mode, timeout_ms = self._trigger()
        if timeout_ms == 0:
            timeout_ms = int(DEFAULT_TRIGGER_TIMEOUT_S * 1000)
        self._set_trigger(_trigger_mode_number(value), timeout_ms)

    @property
    def trigger_timeout_s(self) -> float:
        """How long a read waits for its trigger, seconds (0.001 to 3600;
        default 10 once a trigger mode is set)."""
        return self._trigger()[1] / 1000.0

    @trigger_timeout_s.setter
    def trigger_timeout_s(self, value: float) -> None:
        self._set_trigger(self._trigger()[0], _trigger_timeout_ms(value))

    def set_trigger(self, mode: str, timeout_s: float = DEFAULT_TRIGGER_TIMEOUT_S) -> None:
        """Sets :attr:`trigger_mode` and :attr:`trigger_timeout_s` at once."""
        self._set_trigger(_trigger_mode_number(mode), _trigger_timeout_ms(timeout_s))

    def _trigger(self) -> Tuple[int, int]:
        mode, timeout_ms = ctypes.c_int(), ctypes.c_int()
        status = self._lib.SpecExt_GetTriggerMode(self._h, ctypes.byref(mode), ctypes.byref(timeout_ms))
        if status == SPEC_ERR_NOT_SUPPORTED:
            raise NotSupportedError(f"the {self.model_name} has no trigger modes: only Ocean Optics "
                                    f"instruments other than the USB2000+ have",
                                    status=status, function="SpecExt_GetTriggerMode")
        check(status, "SpecExt_GetTriggerMode")
        return mode.value, timeout_ms.value

    def _set_trigger(self, mode: int, timeout_ms: int) -> None:
        if mode == 0:
            timeout_ms = 0
        status = self._lib.SpecExt_SetTriggerMode(self._h, mode, timeout_ms)
        if status == SPEC_ERR_NOT_SUPPORTED:
            raise NotSupportedError(f"the {self.model_name} has no trigger modes: only Ocean Optics "
                                    f"instruments other than the USB2000+ have",
                                    status=status, function="SpecExt_SetTriggerMode")
        check(status, "SpecExt_SetTriggerMode")

    def _set_correction(self, name: str, value: Any) -> None:
        attribute = name.replace("-", "_").replace(" ", "_")
        if not isinstance(value, (bool, np.bool_)) and value not in (0, 1):
            raise InvalidArgumentError(f"{attribute} must be True or False, not {value!r}",
                                       status=-6, function=attribute)
        function = _CORRECTION_EXPORTS[name]
        status = getattr(self._lib, function)(self._h, 1 if value else 0)
        if status == SPEC_ERR_NOT_SUPPORTED:
            raise NotSupportedError(f"the {self.model_name} has no {name}: only Ocean Optics "
                                    f"instruments store correction values",
                                    status=status, function=function)
        check(status, function)
        self._corrections[name] = bool(value)
        self._settings_now[name] = bool(value)

    @property
    def detector_corrections(self) -> DetectorCorrections:
        """The nonlinearity polynomial and stray-light fraction the instrument
        stores (read once per connection).  NotSupportedError on the maker's
        instruments; FailedError when the stored values are not plausible."""
        coefficients = (ctypes.c_double * 8)()
        order = ctypes.c_int(-1)
        stray = ctypes.c_double()
        status = self._lib.SpecExt_GetDetectorCorrections(self._h, coefficients,
                                                          ctypes.byref(order), ctypes.byref(stray))
        if status == SPEC_ERR_NOT_SUPPORTED:
            raise NotSupportedError(f"the {self.model_name} stores no detector corrections: "
                                    f"only Ocean Optics instruments do",
                                    status=status, function="SpecExt_GetDetectorCorrections")
        check(status, "SpecExt_GetDetectorCorrections")
        return DetectorCorrections(tuple(coefficients[:order.value + 1]), stray.value)

    @property
    def full_scale(self) -> int:
        """The highest raw count the detector's converter reaches (65535 for a
        16-bit detector).  Not :attr:`max_intensity`, the target of the
        integration-time search, which is lower on some models (32000 on the
        USB4000)."""
        return self._get_int(self._lib.SpecExt_GetDetectorFullScale,
                             "SpecExt_GetDetectorFullScale")

    @property
    def model_name(self) -> str:
        """The model, or the USB id when it has no name."""
        return self.model or self.usb_id

    def saturated_pixels(self, intensities: np.ndarray) -> int:
        """How many pixels of a spectrum just read reached the detector's full scale.

        A pixel counts when what the converter read is at least
        :data:`SATURATION_FRACTION` of :attr:`full_scale` (a detector's
        response flattens just below its nominal full scale).  The library
        gives that level in the units of the spectrum, with the dark
        correction of the latest spectrum taken into account
        (``SpecExt_GetSaturationLevel``), so call this right after the read.
        """
        values = np.asarray(intensities, dtype=float)
        level = ctypes.c_double()
        check(self._lib.SpecExt_GetSaturationLevel(self._h, ctypes.byref(level)),
              "SpecExt_GetSaturationLevel")
        return int(np.count_nonzero(values >= level.value))

    @deferring
    def spectrum(self) -> Spectrum:
        """One spectrum (:meth:`intensities`) with its wavelengths, settings and
        a saturation flag."""
        when = _dt.datetime.now(_dt.timezone.utc)
        values = self.intensities()
        saturated = self.saturated_pixels(values)
        return Spectrum(
            wavelengths=self.wavelengths(), intensities=values, saturated=saturated > 0,
            saturated_pixels=saturated, full_scale=self.full_scale,
            integration_time_us=self.integration_time_us,
            scans_to_average=self.scans_to_average, boxcar_width=self.boxcar_width,
            dark_correction=self.dark_correction, model=self.model, serial=self.serial,
            firmware=self.firmware, usb_id=self.usb_id, time=when, usb_model=self.usb_model,
            display_name=self.display_name,
            nonlinearity_corrected=self._corrections[_NONLINEARITY],
            stray_light_corrected=self._corrections[_STRAY_LIGHT])

    @deferring
    def measurement(self, quantity: str = "counts") -> "writers.Measurement":
        """A measurement for the writers: "counts" (a spectrum with its
        saturation flag), "dark counts", or after :meth:`calibrate`
        "absorbance", "transmittance" or "relative intensity" (pixels outside
        the window are left out)."""
        if quantity == "counts":
            return self.spectrum().measurement()
        readers = {
            "dark counts": lambda: self.intensities(dark=True),
            "absorbance": self.absorbance,
            "transmittance": self.transmittance,
            "relative intensity": lambda: self._calibrated(CHANNEL_INTENSITY,
                                                           MODE_RELATIVE_INTENSITY),
        }
        if quantity not in readers:
            raise InvalidArgumentError(
                f"quantity must be one of counts, {', '.join(readers)}; not {quantity!r}",
                status=-6, function="measurement")
        when = _dt.datetime.now(_dt.timezone.utc)
        values = readers[quantity]()
        # Saturation is judged on raw counts read at the same settings: the
        # dark itself, or for a calibrated quantity the sample's counts inside
        # the window (the pixels with a calibrated value).
        counts = values if quantity == "dark counts" else self.intensities()
        inside = np.isfinite(np.asarray(values, dtype=float))
        saturated = self.saturated_pixels(np.where(inside, counts, -np.inf))
        full_scale = self.full_scale
        return writers.Measurement(
            quantity=quantity, wavelengths=self.wavelengths(), values=values, model=self.model,
            usb_model=self.usb_model, display_name=self.display_name, serial=self.serial,
            firmware=self.firmware,
            integration_time_us=self.integration_time_us,
            scans_to_average=self.scans_to_average, boxcar_width=self.boxcar_width, time=when,
            full_scale=full_scale, saturated=(saturated > 0) if full_scale > 0 else None,
            saturated_pixels=saturated if full_scale > 0 else 0,
            nonlinearity_corrected=self._corrections[_NONLINEARITY],
            stray_light_corrected=self._corrections[_STRAY_LIGHT])

    @property
    def channel(self) -> int:
        """Active measurement channel: 0 raw, 1 absorbance, 2 %T, 3 and 4 intensity."""
        return self._get_int(self._lib.Spec_GetActiveChannel, "Spec_GetActiveChannel")

    @channel.setter
    def channel(self, value: int) -> None:
        number = _whole_number(value, "channel", 0, 4, "", self.model_name)
        self._set_channel(number)
        self._settings_now["channel"] = _calibration_group(number)

    def _set_channel(self, number: int) -> None:
        check(self._lib.Spec_SetActiveChannel(self._h, number), "Spec_SetActiveChannel")
        self._active_channel = number

    def light(self, selector: int) -> None:
        """Switches the light source: 0 off, 1 lamp or LED A, 2 LED B, 3 LED C, 4 level LED."""
        check(self._lib.Spec_SetStrobeEnable(self._h, int(selector)), "Spec_SetStrobeEnable")
        self._light = int(selector)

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

    @deferring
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
                it must not call this object (except :meth:`latest`).

        Returns:
            The integration time found, in milliseconds.
        """
        self._require_channel(CHANNEL_ABSORBANCE, "calibrate")
        params = self._params(window, smoothing)
        self.channel = CHANNEL_ABSORBANCE
        # A calibration that fails half way leaves none.
        self._calibration = None
        self._calibrated_at = {}
        # An interrupt (Ctrl-C, a notebook's interrupt) ends the calibration
        # once the running step has returned, with the light on again (the
        # dark step switches it off).
        try:
            check(self._lib.SpecHL_TakeDarkSample(self._h, ctypes.byref(params), True, True),
                  "SpecHL_TakeDarkSample")
            found = ctypes.c_int(0)
            def trial(milliseconds: int) -> None:
                # Runs while the library holds its device lock.
                with log.library_callback():
                    if on_trial is not None:
                        on_trial(milliseconds)

            callback = SampleTimeCallback(trial)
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
            self._calibrated_at = {"integration time": self.integration_time_us,
                                   "scans to average": self.scans_to_average,
                                   "boxcar width": self.boxcar_width,
                                   "channel": CHANNEL_ABSORBANCE,
                                   **self._corrections}
            self._settings_now = dict(self._calibrated_at)
            simulation._insert_waiting_samples()
            return found.value
        except KeyboardInterrupt:
            self.light(1)
            raise

    def _require_channel(self, channel: int, function: str) -> None:
        """NoChannelError (a ValueError) naming the model's channels unless it has ``channel``."""
        channels = self.channels
        if channel in channels:
            return
        names = ", ".join(CHANNEL_NAMES.get(c, f"channel {c}") for c in sorted(channels))
        model = self.usb_model or self.model_name
        raise NoChannelError(f"the {model} has no {CHANNEL_NAMES[channel]} channel; "
                             f"its channels: {names or 'none'}", function=function)

    @property
    def calibration_changes(self) -> Dict[str, Tuple[int, int]]:
        """What changed since :meth:`calibrate`: ``{"integration time": (63000, 150000)}``
        (empty while the calibration holds, or without one).  Setting a value
        to what it was at the blank changes nothing."""
        changes = {}
        for name, then in self._calibrated_at.items():
            now = self._settings_now.get(name, then)
            if now != then:
                changes[name] = (then, now)
        return changes

    def _check_calibration(self, function: str) -> None:
        changes = self.calibration_changes
        if not changes:
            return
        units = {"integration time": " µs"}

        def text(name: str, value: int) -> str:
            if name in self._corrections:
                return "on" if value else "off"
            if name == "channel":
                return CHANNEL_NAMES.get(value, str(value))
            return f"{value}{units.get(name, '')}"

        what = "; ".join(f"{name} {text(name, then)} then, {text(name, now)} now"
                         for name, (then, now) in changes.items())
        first = next(iter(changes)).capitalize()
        also = " and more" if len(changes) > 1 else ""
        raise CalibrationError(
            f"{first}{also} changed since the blank ({what}): calibrate again with the blank "
            f"in the light path", changed=changes, function=function)

    def _calibrated(self, channel: int, mode: int) -> np.ndarray:
        function = {MODE_ABSORBANCE: "absorbance", MODE_TRANSMITTANCE: "transmittance"}.get(
            mode, "relative intensity")
        self._require_channel(channel, function)
        if self._calibration is None:
            raise NotCalibratedError()
        self._check_calibration(function)
        if self.channel != channel:
            self._set_channel(channel)  # channels 1 and 2 share one calibration
        out = self._array()
        count = ctypes.c_int(len(out))
        check(self._lib.SpecHL_GetCalibratedSpectra(self._h, ctypes.byref(self._calibration), True,
                                                    mode, _double_ptr(out), ctypes.byref(count)),
              "SpecHL_GetCalibratedSpectra")
        return out

    @deferring
    def absorbance(self) -> np.ndarray:
        """Absorbance of what is in the light path, per pixel (NaN outside the window).

        Raises NotCalibratedError before :meth:`calibrate`, CalibrationError
        (a RuntimeError) when the integration time, scans, boxcar or channel
        changed since, NoChannelError (a ValueError) on a model without the
        channel.
        """
        return self._calibrated(CHANNEL_ABSORBANCE, MODE_ABSORBANCE)

    @deferring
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
        self._collecting = bool(enable)

    def latest(self) -> Optional[StoreSpectrum]:
        """The latest spectrum of the background collection, without waiting.

        Never waits for the device lock (it may be called from anywhere,
        also while another thread measures).  Returns None while nothing has
        been collected.

        Raises:
            CalibrationError: the store collects calibrated values and the
                settings changed since :meth:`calibrate`.
            CollectionStoppedError: the collection stopped after a failed step
                (the exception's ``spectrum`` holds the last record).
            NotSupportedError: no collection runs (``spectrum`` as above).
        """
        if self._store_pixels <= 0 or self._store_wavelengths is None:
            raise error_for(-1, "Spec_GetWavelengths")
        if (self._collecting and self._calibration is not None
                and self._active_channel not in (None, CHANNEL_RAW)):
            # The store holds calibrated values: none while they are stale.
            self._check_calibration("latest")
        values = np.zeros(self._store_pixels, dtype=np.float64)
        found = _library.SpecExtStoreRecord()
        # One call: values, count, first pixel, timestamp and sequence of the
        # same record (value k belongs to pixel nFirstPixel + k).
        status = self._lib.SpecExt_ReadStoreRecord(
            self._h, _double_ptr(values), len(values), ctypes.byref(found))
        record = None
        if found.nCount > 0:
            wavelengths = self._store_wavelengths[max(found.nFirstPixel, 0):]
            n = min(found.nCount, len(values), len(wavelengths))
            record = StoreSpectrum(wavelengths[:n].copy(), values[:n].copy(),
                                   found.nTimestampMs, found.nSequence)
        if status != SPEC_SUCCESS:
            error = error_for(status, "SpecExt_ReadStoreRecord")
            if status in (SPEC_ERR_COLLECTION_STOPPED, SPEC_ERR_NOT_SUPPORTED):
                assert isinstance(error, (CollectionStoppedError, NotSupportedError))
                error.spectrum = record
            raise error
        return record

    def wait_for_latest(self, newer_than: Optional[StoreSpectrum] = None,
                        timeout: float = 10.0, poll: Optional[float] = None, *,
                        after_sequence: Optional[int] = None) -> StoreSpectrum:
        """Waits until the store holds a spectrum newer than ``newer_than``
        (or than the record numbered ``after_sequence``; neither: any).

        The wait is in the library, woken by the record's arrival; ``poll``
        is no longer used.  Raises WaitTimeoutError (a TimeoutError) when
        none arrives within ``timeout`` seconds, CollectionStoppedError when
        the collection failed, NotSupportedError when none runs.
        """
        del poll
        after = after_sequence if after_sequence is not None else (
            newer_than.sequence if newer_than is not None else 0)
        deadline = time.monotonic() + timeout
        while True:
            # Waited for in slices, so that the deadline (real seconds) holds
            # whatever the simulator's time scale is and an interrupt is seen.
            record = self._wait_slice(after)
            if record is not None:
                return record
            if time.monotonic() > deadline:
                raise WaitTimeoutError(
                    f"no new spectrum from the background collection in {timeout} s",
                    function="SpecExt_WaitForStoreRecord")

    def _wait_slice(self, after: int) -> Optional[StoreSpectrum]:
        """One slice of :meth:`wait_for_latest`: a record newer than ``after``,
        or None when none arrived."""
        status = self._lib.SpecExt_WaitForStoreRecord(self._h, after, _WAIT_SLICE_MS)
        if status == SPEC_SUCCESS:
            record = self.latest()
            if record is not None and record.sequence > after:
                return record
        elif status != SPEC_ERR_WAIT_TIMEOUT:
            record = self.latest()  # raises with the last record attached
            if status == SPEC_ERR_NOT_SUPPORTED or record is None:
                raise error_for(status, "SpecExt_WaitForStoreRecord")
            if record.sequence > after:
                return record
        return None

    def reader(self, timeout: float = 10.0) -> StoreReader:
        """A :class:`StoreReader` that follows the collection from the latest
        record on, counting the records it missed."""
        return StoreReader(self, timeout)


# The names of the detector corrections, as CalibrationError.changed has them.
_NONLINEARITY = "nonlinearity correction"
_STRAY_LIGHT = "stray-light correction"
_CORRECTION_EXPORTS = {_NONLINEARITY: "SpecExt_SetNonlinearityCorrection",
                       _STRAY_LIGHT: "SpecExt_SetStrayLightCorrection"}


@dataclass(frozen=True)
class DetectorCorrections:
    """The correction values an Ocean Optics instrument stores: the
    nonlinearity polynomial's coefficients, order 0 first (``len - 1`` is its
    order), and the stray-light fraction: the share of the spectrum's mean
    value per pixel the bench scatters onto every pixel."""

    coefficients: Tuple[float, ...]
    stray_light: float

    @property
    def order(self) -> int:
        return len(self.coefficients) - 1


# Nominal milliseconds of one library wait of wait_for_latest().
_WAIT_SLICE_MS = 200


_OPEN_KEY = object()


def open(*, serial: Optional[str] = None, access_code: int = OCEAN_ACCESS_CODE,
         initialize: bool = True, worker: Optional[bool] = None) -> Spectrometer:
    """Finds and opens the first instrument, or the one with ``serial``
    (see :meth:`Spectrometer.first`)."""
    return Spectrometer.first(serial=serial, access_code=access_code, initialize=initialize,
                              worker=worker)


def _at_exit() -> None:
    # The finalizers of open Spectrometers have run by now (they were
    # registered later, so they run earlier); what a library callback left
    # pending is closed here.  The library then gets no Python sink that a
    # thread could still call while the interpreter shuts down.
    try:
        _close_pending()
        for spec in _open_instruments():
            spec.close()
    finally:
        lib = _library._library
        if lib is not None:
            lib.SpecExt_SetLogSink(log.LogSink(), None)


atexit.register(_at_exit)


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
