"""Python access to the Prismora SDK spectrometer library (libPrismoraSDK.so).

>>> import prismora
>>> prismora.simulate("1c6b:0009", sample=(520, 40, 1.0))   # no hardware needed
>>> with prismora.Spectrometer.first() as spec:
...     spec.calibrate()                 # blank: dark, search, reference
...     a = spec.absorbance()            # numpy array, NaN outside the window
...     wl = spec.wavelengths()
>>> prismora.peak(wl, a)                 # (520.0..., 1.0...)

The library is found through ``PRISMORA_LIBRARY`` (a path), where
``cmake --install`` put it, next to this package, or on the dynamic
loader's path.  Every failing call raises a :class:`PrismoraError` subclass
naming the status and its code.  The library's log goes to the ``logging``
logger ``"prismora"`` at DEBUG level, never to the terminal.
"""

from ._version import __version__

from .errors import (AlreadyInitializedError, CalibrationError, ClosedError,
                     CollectionStoppedError, CorrectionsDifferError, DeviceAlreadyOpenError,
                     DeviceOfflineError,
                     FailedError, InvalidArgumentError, LibraryNotFoundError, LockTimeoutError,
                     NoChannelError, NoInstrumentError, NotCalibratedError, NotSupportedError,
                     PrismoraError, StatusError, SystemConnectionError, SystemPermissionError,
                     SystemStatusError, TransferTimeoutError, TriggerTimeoutError,
                     TriggerWaitEndedError, UnknownStatusError, UsbTransferError,
                     WaitTimeoutError, WorkerExitedError, error_for)
from .log import log_to_logging, redirect_library_log
from .simulation import SimulatedInstrument, simulate
from .spectrometer import (CHANNEL_ABSORBANCE, CHANNEL_INTENSITY, CHANNEL_INTENSITY_LED,
                           CHANNEL_RAW, CHANNEL_TRANSMITTANCE, LIGHT_OFF, LIGHT_ON,
                           OCEAN_ACCESS_CODE, DetectorCorrections, DeviceInfo, Limits,
                           Spectrometer, Spectrum,
                           StoreReader, StoreSpectrum, close_all, library_version, list_devices,
                           open, peak)
from ._library import library_path
from ._worker import WorkerSpectrometer, open_all
from .writers import Measurement, write_csv, write_jcamp, write_json

__all__ = [
    "__version__", "Measurement", "write_csv", "write_jcamp", "write_json", "DeviceInfo", "Spectrum", "list_devices", "log_to_logging",
    "SystemConnectionError", "SystemPermissionError",
    "AlreadyInitializedError", "CalibrationError", "ClosedError", "CollectionStoppedError",
    "DeviceAlreadyOpenError",
    "DeviceOfflineError", "FailedError", "InvalidArgumentError", "LibraryNotFoundError",
    "LockTimeoutError", "NoChannelError", "NoInstrumentError", "NotCalibratedError",
    "NotSupportedError",
    "PrismoraError", "StatusError", "SystemStatusError", "TransferTimeoutError",
    "UnknownStatusError", "UsbTransferError", "WaitTimeoutError", "error_for", "redirect_library_log",
    "TriggerTimeoutError", "TriggerWaitEndedError",
    "SimulatedInstrument", "simulate", "CHANNEL_ABSORBANCE", "CHANNEL_INTENSITY",
    "CHANNEL_INTENSITY_LED", "CHANNEL_RAW", "CHANNEL_TRANSMITTANCE", "LIGHT_OFF", "LIGHT_ON",
    "OCEAN_ACCESS_CODE", "Limits", "Spectrometer", "StoreReader", "StoreSpectrum", "library_version", "open",
    "peak", "library_path", "close_all", "CorrectionsDifferError", "DetectorCorrections",
    "open_all", "WorkerSpectrometer", "WorkerExitedError",
]
