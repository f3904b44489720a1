"""Loading libPrismoraSDK and declaring the C functions this package calls."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import threading
from pathlib import Path
from typing import List, Optional

from . import _log_sink
from .errors import LibraryNotFoundError

c_int_p = ctypes.POINTER(ctypes.c_int)
c_double_p = ctypes.POINTER(ctypes.c_double)

SPEC_DEVICE_NAME_SIZE = 64
SPEC_SERIAL_NUMBER_SIZE = 16
SPEC_FIRMWARE_VERSION_SIZE = 16


class SpecExtInstrument(ctypes.Structure):
    """One attached instrument as SpecExt_ListInstruments reports it."""

    _fields_ = [
        ("nVendorId", ctypes.c_ushort),
        ("nProductId", ctypes.c_ushort),
        ("szDisplayName", ctypes.c_char * 64),
        ("szSerialNumber", ctypes.c_char * 64),
        ("szFirmwareVersion", ctypes.c_char * 64),
    ]


SPEC_MODEL_KIND_HID = 0
SPEC_MODEL_KIND_OCEAN = 1


class SpecExtModel(ctypes.Structure):
    """One model the library serves, as SpecExt_GetModels reports it."""

    _fields_ = [
        ("nVendorId", ctypes.c_ushort),
        ("nProductId", ctypes.c_ushort),
        ("nKind", ctypes.c_int32),
        ("nDetectorFullScale", ctypes.c_int32),
        ("szModelName", ctypes.c_char * 64),
        ("szDisplayName", ctypes.c_char * 64),
    ]


assert ctypes.sizeof(SpecExtModel) == 140


class SpecExtStoreRecord(ctypes.Structure):
    """What SpecExt_ReadStoreRecord reports of the latest collected spectrum."""

    _fields_ = [
        ("nSequence", ctypes.c_int64),
        ("nTimestampMs", ctypes.c_int64),
        ("nTimestampTicks", ctypes.c_int64),
        ("nCount", ctypes.c_int32),
        ("nFirstPixel", ctypes.c_int32),
    ]


assert ctypes.sizeof(SpecExtStoreRecord) == 32


class SpecDoubleList(ctypes.Structure):
    _fields_ = [("pBegin", c_double_p), ("pEnd", c_double_p), ("pCapacity", c_double_p)]


class SpecDeviceSettings(ctypes.Structure):
    """The settings record copied out by Spec_GetDeviceSettings (208 bytes on 64-bit)."""

    _fields_ = [
        ("nMinSampleTime", ctypes.c_int32),
        ("nMaxSampleTime", ctypes.c_int32),
        ("nDefaultSampleTime", ctypes.c_int32),
        ("nDefaultSampleTime2", ctypes.c_int32),
        ("nDefaultLedSampleTime", ctypes.c_int32),
        ("nSampleTimeSearchSpan", ctypes.c_int32),
        ("nModelParam1", ctypes.c_int32),
        ("nModelParam2", ctypes.c_int32),
        ("nModelParam3", ctypes.c_int32),
        ("nReserved0", ctypes.c_int32),
        ("fWavelengthWindowMin", ctypes.c_double),
        ("fWavelengthWindowMax", ctypes.c_double),
        ("fWavelengthLimitMin", ctypes.c_double),
        ("fWavelengthLimitMax", ctypes.c_double),
        ("nMinScansToAverage", ctypes.c_int32),
        ("nMaxScansToAverage", ctypes.c_int32),
        ("nDefaultScansToAverage", ctypes.c_int32),
        ("nScansToAverage", ctypes.c_int32),
        ("nMinBoxcarWidth", ctypes.c_int32),
        ("nMaxBoxcarWidth", ctypes.c_int32),
        ("nBoxcarWidth", ctypes.c_int32),
        ("nDefaultBoxcarWidth", ctypes.c_int32),
        ("bWavelengthCompensation", ctypes.c_uint8),
        ("bReserved1", ctypes.c_uint8 * 3),
        ("nLedIntensity", ctypes.c_int32),
        ("fDefaultLedWavelength", ctypes.c_double),
        ("fLedWavelength", ctypes.c_double),
        ("vLedWavelengths", SpecDoubleList),
        ("nLampPowerOffTime", ctypes.c_int32),
        ("fModelParam4", ctypes.c_double),
        ("fModelParam5", ctypes.c_double),
        ("fModelParam6", ctypes.c_double),
        ("fModelParam7", ctypes.c_double),
        ("fSpecOverhead", ctypes.c_double),
        ("fTransportTime", ctypes.c_double),
    ]


class SpecHLSampleParams(ctypes.Structure):
    """Parameter block of the SpecHL_ functions (32 bytes)."""

    _fields_ = [
        ("nSampleTime", ctypes.c_int32),
        ("nWavelengthSmoothing", ctypes.c_int32),
        ("nSamplesToAverage", ctypes.c_int32),
        ("nReserved", ctypes.c_int32),
        ("fWavelengthRangeMin", ctypes.c_double),
        ("fWavelengthRangeMax", ctypes.c_double),
    ]


assert ctypes.sizeof(SpecHLSampleParams) == 32
if ctypes.sizeof(ctypes.c_void_p) == 8:
    assert ctypes.sizeof(SpecDeviceSettings) == 208

SampleTimeCallback = ctypes.CFUNCTYPE(None, ctypes.c_int)

# name: (restype, argtypes)
_PROTOTYPES = {
    "Spec_GetDLLVersion": (ctypes.c_int, [c_int_p, c_int_p]),
    "Spec_GetDevices": (ctypes.c_int, [ctypes.c_int, ctypes.c_char_p, ctypes.c_int,
                                       ctypes.POINTER(ctypes.c_void_p), c_int_p]),
    "Spec_InitializeDevice": (ctypes.c_int, [ctypes.c_void_p]),
    "Spec_TerminateDevice": (ctypes.c_int, [ctypes.c_void_p]),
    "Spec_GetConnectionState": (ctypes.c_int, [ctypes.c_void_p, ctypes.POINTER(ctypes.c_ubyte)]),
    "Spec_GetProductID": (ctypes.c_int, [ctypes.c_void_p, ctypes.POINTER(ctypes.c_ushort)]),
    "Spec_GetDeviceName": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p]),
    "Spec_GetSerialNumber": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p]),
    "Spec_GetFirmwareVersion": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p]),
    "Spec_GetNumberOfPixels": (ctypes.c_int, [ctypes.c_void_p, c_int_p]),
    "Spec_GetMaximumIntensity": (ctypes.c_int, [ctypes.c_void_p, c_int_p]),
    "Spec_GetMinSampleTime": (ctypes.c_int, [ctypes.c_void_p, c_int_p]),
    "Spec_GetMaxSampleTime": (ctypes.c_int, [ctypes.c_void_p, c_int_p]),
    "Spec_GetCalculatedDarkMaxCount": (ctypes.c_int, [ctypes.c_void_p, c_double_p]),
    "Spec_GetMinMaxScansToAverage": (ctypes.c_int, [ctypes.c_void_p, c_int_p, c_int_p]),
    "Spec_GetMinMaxBoxcarWidth": (ctypes.c_int, [ctypes.c_void_p, c_int_p, c_int_p]),
    "SpecExt_GetDetectorFullScale": (ctypes.c_int, [ctypes.c_void_p, c_int_p]),
    "SpecExt_GetSaturationLevel": (ctypes.c_int, [ctypes.c_void_p, c_double_p]),
    "SpecExt_SetNonlinearityCorrection": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_int]),
    "SpecExt_SetTriggerMode": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]),
    "SpecExt_GetTriggerMode": (ctypes.c_int, [ctypes.c_void_p, c_int_p, c_int_p]),
    "SpecExt_SetStrayLightCorrection": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_int]),
    "SpecExt_GetDetectorCorrections": (ctypes.c_int, [ctypes.c_void_p, c_double_p, c_int_p,
                                                      c_double_p]),
    "SpecExt_ListInstruments": (ctypes.c_int, [ctypes.c_int, ctypes.POINTER(SpecExtInstrument),
                                               ctypes.c_int, c_int_p]),
    "SpecExt_SelectSerialNumber": (ctypes.c_int, [ctypes.c_char_p]),
    "SpecExt_GetModels": (ctypes.c_int, [ctypes.POINTER(SpecExtModel), ctypes.c_int, c_int_p]),
    "SpecExt_SetLogSink": (ctypes.c_int, [_log_sink.LogSink, ctypes.c_void_p]),
    "Spec_GetDeviceSettings": (ctypes.c_int, [ctypes.c_void_p, ctypes.POINTER(SpecDeviceSettings)]),
    "Spec_SetScansToAverage": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_int]),
    "Spec_GetScansToAverage": (ctypes.c_int, [ctypes.c_void_p, c_int_p]),
    "Spec_SetBoxcarWidth": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_int]),
    "Spec_GetBoxcarWidth": (ctypes.c_int, [ctypes.c_void_p, c_int_p]),
    "Spec_SetUseDarkPixelCorrection": (ctypes.c_int, [ctypes.c_int]),
    "Spec_GetUseDarkPixelCorrection": (ctypes.c_int, [ctypes.POINTER(ctypes.c_ubyte)]),
    "Spec_GetWavelengths": (ctypes.c_int, [ctypes.c_void_p, c_double_p]),
    "Spec_GetSpectra": (ctypes.c_int, [ctypes.c_void_p, c_double_p]),
    "Spec_GetDarkSpectra": (ctypes.c_int, [ctypes.c_void_p, c_double_p]),
    "Spec_SetIntegrationTime": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_int]),
    "Spec_GetIntegrationTime": (ctypes.c_int, [ctypes.c_void_p, c_int_p]),
    "Spec_SetStrobeEnable": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_int]),
    "Spec_SetActiveChannel": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_int]),
    "Spec_GetActiveChannel": (ctypes.c_int, [ctypes.c_void_p, c_int_p]),
    "Spec_SetActiveChannelCalibrationState": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_int]),
    "Spec_GetChannelsSupported": (ctypes.c_int, [ctypes.c_void_p, c_int_p,
                                                 ctypes.POINTER(ctypes.c_uint)]),
    "SpecHL_TakeDarkSample": (ctypes.c_int, [ctypes.c_void_p, ctypes.POINTER(SpecHLSampleParams),
                                             ctypes.c_bool, ctypes.c_bool]),
    "SpecHL_SetRefSample": (ctypes.c_int, [ctypes.c_void_p, ctypes.POINTER(SpecHLSampleParams),
                                           ctypes.c_bool]),
    "SpecHL_ScaleDarkSampleTimeToRef": (ctypes.c_int, [ctypes.c_void_p]),
    "SpecHL_FindOptimalSampleTime": (ctypes.c_int, [ctypes.c_void_p,
                                                    ctypes.POINTER(SpecHLSampleParams), c_int_p,
                                                    SampleTimeCallback]),
    "SpecHL_GetCalibratedSpectra": (ctypes.c_int, [ctypes.c_void_p,
                                                   ctypes.POINTER(SpecHLSampleParams),
                                                   ctypes.c_bool, ctypes.c_int, c_double_p,
                                                   c_int_p]),
    "SpecHL_GetCalibratedSpectraFromStore": (ctypes.c_int, [ctypes.c_void_p, c_double_p, c_int_p,
                                                            ctypes.POINTER(ctypes.c_int64)]),
    "SpecExt_GetStoreFirstPixel": (ctypes.c_int, [ctypes.c_void_p, c_int_p]),
    "SpecExt_ReadStoreRecord": (ctypes.c_int, [ctypes.c_void_p, c_double_p, ctypes.c_int,
                                               ctypes.POINTER(SpecExtStoreRecord)]),
    "SpecExt_WaitForStoreRecord": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_int64,
                                                  ctypes.c_int]),
    "SpecSim_Enable": (ctypes.c_int, [ctypes.c_int]),
    "SpecSim_Reset": (ctypes.c_int, []),
    "SpecSim_Attach": (ctypes.c_int, [ctypes.c_ushort, ctypes.c_ushort, ctypes.c_char_p]),
    "SpecSim_Detach": (ctypes.c_int, [ctypes.c_int]),
    "SpecSim_SetTimeScale": (ctypes.c_int, [ctypes.c_double]),
    "SpecSim_SetFault": (ctypes.c_int, [ctypes.c_int, ctypes.c_char_p]),
    "SpecSim_SetProperty": (ctypes.c_int, [ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p]),
    "SpecSim_SendTrigger": (ctypes.c_int, [ctypes.c_int]),
    "SpecSim_SetSample": (ctypes.c_int, [ctypes.c_int, ctypes.c_double, ctypes.c_double,
                                         ctypes.c_double]),
}

_lock = threading.Lock()
_library: Optional[ctypes.CDLL] = None
_library_path: Optional[str] = None


def candidates() -> List[str]:
    """Where the library is looked for, in order.

    1. ``PRISMORA_LIBRARY`` (a path to the file);
    2. the library installed with this package by ``cmake --install``
       (recorded in ``prismora/_install.py`` relative to the package);
    3. next to this package: ``prismora/libPrismoraSDK.so*`` and ``../lib``;
    4. the dynamic loader's search path (``LD_LIBRARY_PATH``, ldconfig).
    """
    found: List[str] = []
    env = os.environ.get("PRISMORA_LIBRARY")
    if env:
        found.append(env)
    here = Path(__file__).resolve().parent
    installed = _installed_library(here)
    if installed:
        found.append(installed)
    for folder in (here, here.parent / "lib", here.parent.parent / "lib"):
        for name in ("libPrismoraSDK.so", "libPrismoraSDK.so.2"):
            if (folder / name).exists():
                found.append(str(folder / name))
    found.append("libPrismoraSDK.so.2")
    found.append("libPrismoraSDK.so")
    located = ctypes.util.find_library("PrismoraSDK")
    if located:
        found.append(located)
    return found


def _installed_library(package: Path) -> Optional[str]:
    try:
        from . import _install  # written by cmake --install
    except ImportError:
        return None
    path = package / getattr(_install, "LIBRARY", "")
    return str(path.resolve()) if path.is_file() else None


def _declare(lib: ctypes.CDLL) -> None:
    for name, (restype, argtypes) in _PROTOTYPES.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes


def load() -> ctypes.CDLL:
    """The loaded library (loaded on first use).  Raises LibraryNotFoundError."""
    global _library, _library_path
    with _lock:
        if _library is not None:
            return _library
        tried = []
        explicit = os.environ.get("PRISMORA_LIBRARY")
        for path in candidates():
            try:
                lib = ctypes.CDLL(path)
            except OSError as error:
                tried.append(f"{path} ({error})")
                if explicit and path == explicit:
                    raise LibraryNotFoundError(
                        f"cannot load PRISMORA_LIBRARY={explicit}: {error}") from None
                continue
            try:
                _declare(lib)
            except AttributeError as error:
                tried.append(f"{path} (not the Prismora SDK: {error})")
                continue
            _log_sink.install(lib)
            _library, _library_path = lib, path
            return lib
        raise LibraryNotFoundError(
            "cannot load libPrismoraSDK: set PRISMORA_LIBRARY to its path, install it, or put it "
            "next to the prismora package; tried " + "; ".join(tried))


def library_path() -> str:
    """The path the library was loaded from."""
    load()
    assert _library_path is not None
    return _library_path
