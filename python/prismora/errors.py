"""Exceptions of the prismora package.

Every status other than ``SPEC_SUCCESS`` that the library returns becomes an
exception; nothing is returned as a silent error value.  All of them derive
from :class:`PrismoraError`, which carries the status code, its name and the
library function that returned it.  Where a builtin exception fits, it is a
base too, so ``except TimeoutError`` or ``except ValueError`` catches them:

- time-outs (lock, HID transfer): :class:`TimeoutError`;
- invalid arguments and settings outside the instrument's limits: :class:`ValueError`;
- the instrument gone or not answering: :class:`ConnectionError`;
- the system refusing access to the instrument: :class:`PermissionError`;
- a calibration that no longer fits the settings: :class:`RuntimeError`
  (:class:`CalibrationError`).
"""

from __future__ import annotations

import errno
import os
from typing import Any, Dict, Optional, Tuple, Type

from ._interrupts import raise_if_interrupted

SPEC_SUCCESS = 0
SPEC_ERR_FAILED = -1
SPEC_ERR_DEVICE_ALREADY_OPEN = -2
SPEC_ERR_DEVICE_OFFLINE = -3
SPEC_ERR_ALREADY_INITIALIZED = -4
SPEC_ERR_INVALID_ARGUMENT = -6
SPEC_ERR_LOCK_TIMEOUT = -7
SPEC_ERR_COLLECTION_STOPPED = -8
SPEC_ERR_NOT_SUPPORTED = -11
SPEC_ERR_WAIT_TIMEOUT = -12
SPEC_ERR_CORRECTIONS_DIFFER = -21
SPEC_ERR_TRIGGER_TIMEOUT = -22
SPEC_ERR_TRIGGER_WAIT_ENDED = -23
SPEC_ERR_USB_TRANSFER = 1
SPEC_ERR_TIMEOUT = 1460


class PrismoraError(Exception):
    """Base class of every error raised by this package.

    Attributes:
        status: the library's status code, or None when the error is not a
            status (no instrument found, library not found, not calibrated).
        name: the status name (``"SPEC_ERR_DEVICE_OFFLINE"``) or a short name
            of the condition (``"NO_INSTRUMENT"``).
        function: the library function that returned the status, if any.
    """

    status: Optional[int] = None
    name: str = "PRISMORA_ERROR"
    text: str = "error"

    def __init__(self, message: Optional[str] = None, *, status: Optional[int] = None,
                 function: Optional[str] = None) -> None:
        if status is not None:
            self.status = status
        self.function = function
        if message is None:
            message = self.describe()
        super().__init__(message)

    def __str__(self) -> str:
        # The message, also for the OSError-based classes (whose own text
        # would be "[Errno 13] ...").
        return str(self.args[0]) if self.args else ""

    def describe(self) -> str:
        """The message: ``"Spec_GetSpectra: device offline (SPEC_ERR_DEVICE_OFFLINE, -3)"``."""
        where = f"{self.function}: " if self.function else ""
        if self.status is None:
            return f"{where}{self.text}"
        return f"{where}{self.text} ({self.name}, {self.status})"


class LibraryNotFoundError(PrismoraError):
    """libPrismoraSDK.so could not be loaded."""

    name = "LIBRARY_NOT_FOUND"
    text = "library not found"


class NoInstrumentError(PrismoraError, LookupError):
    """Discovery ran and found no instrument (or none with the serial asked for)."""

    name = "NO_INSTRUMENT"
    text = "no instrument found"


class NotCalibratedError(PrismoraError):
    """A calibrated value was asked for before :meth:`Spectrometer.calibrate`."""

    name = "NOT_CALIBRATED"
    text = "not calibrated: call calibrate() with the blank in the light path first"


class CalibrationError(PrismoraError, RuntimeError):
    """The dark and reference no longer belong to the settings: the
    integration time, scans to average, boxcar width, channel, nonlinearity
    correction or stray-light correction changed after
    :meth:`Spectrometer.calibrate`.  Calibrated values would look
    valid and be wrong, so none are given until the blank is taken again.

    Attributes:
        changed: what changed, as ``{"integration time": (then, now), ...}``.
    """

    name = "CALIBRATION_STALE"
    text = "the settings changed since the blank: call calibrate() again"

    def __init__(self, message: Optional[str] = None, *,
                 changed: Optional[Dict[str, Tuple[Any, Any]]] = None,
                 function: Optional[str] = None) -> None:
        self.changed: Dict[str, Tuple[Any, Any]] = dict(changed or {})
        super().__init__(message, function=function)


class NoChannelError(PrismoraError, ValueError):
    """A calibrated quantity on a model that has no channel for it (the
    Emissions Spec has raw and intensity only).  Raised before anything is
    measured; the message names the model's channels."""

    name = "NO_CHANNEL"
    text = "the instrument has no channel for this quantity"


class ClosedError(PrismoraError):
    """The spectrometer was used after it was closed."""

    name = "CLOSED"
    text = "the spectrometer is closed"


class WorkerExitedError(PrismoraError, ConnectionError):
    """The worker process that held an instrument (one opened beside the
    first, see docs/python.md) ended during a call."""

    name = "WORKER_EXITED"
    text = "the worker process ended"


class StatusError(PrismoraError):
    """A non-zero status returned by a library function."""

    status = SPEC_ERR_FAILED


class FailedError(StatusError):
    status, name, text = SPEC_ERR_FAILED, "SPEC_ERR_FAILED", "failed"


class DeviceAlreadyOpenError(StatusError):
    status, name, text = SPEC_ERR_DEVICE_ALREADY_OPEN, "SPEC_ERR_DEVICE_ALREADY_OPEN", \
        "device already open"


class DeviceOfflineError(StatusError, ConnectionError):
    status, name, text = SPEC_ERR_DEVICE_OFFLINE, "SPEC_ERR_DEVICE_OFFLINE", "device offline"


class AlreadyInitializedError(StatusError):
    status, name, text = SPEC_ERR_ALREADY_INITIALIZED, "SPEC_ERR_ALREADY_INITIALIZED", \
        "already initialised"


class InvalidArgumentError(StatusError, ValueError):
    """An argument the library refused, or a setting outside the instrument's
    limits (the message names the allowed range)."""

    status, name, text = SPEC_ERR_INVALID_ARGUMENT, "SPEC_ERR_INVALID_ARGUMENT", "invalid argument"


class LockTimeoutError(StatusError, TimeoutError):
    status, name, text = SPEC_ERR_LOCK_TIMEOUT, "SPEC_ERR_LOCK_TIMEOUT", \
        "device busy, lock timed out"


class CollectionStoppedError(StatusError):
    """The background collection stopped; ``spectrum`` holds the last record."""

    status, name, text = SPEC_ERR_COLLECTION_STOPPED, "SPEC_ERR_COLLECTION_STOPPED", \
        "collection stopped"
    spectrum = None


class NotSupportedError(StatusError):
    status, name, text = SPEC_ERR_NOT_SUPPORTED, "SPEC_ERR_NOT_SUPPORTED", "not supported"
    spectrum = None


class WaitTimeoutError(StatusError, TimeoutError):
    """No new spectrum arrived within the time-out of a wait."""

    status, name, text = SPEC_ERR_WAIT_TIMEOUT, "SPEC_ERR_WAIT_TIMEOUT", "no new spectrum in time"


class CorrectionsDifferError(StatusError, RuntimeError):
    """The dark or reference was taken under other detector corrections
    (nonlinearity, stray light) than are on now: take them again."""

    status, name, text = SPEC_ERR_CORRECTIONS_DIFFER, "SPEC_ERR_CORRECTIONS_DIFFER", \
        "dark or reference taken under other detector corrections"


class TriggerTimeoutError(StatusError, TimeoutError):
    """A trigger mode is on and no trigger came within the trigger time-out;
    the instrument stays usable."""

    status, name, text = SPEC_ERR_TRIGGER_TIMEOUT, "SPEC_ERR_TRIGGER_TIMEOUT", \
        "no trigger within the trigger time-out"


class TriggerWaitEndedError(StatusError):
    """A wait for a trigger was ended by closing the instrument or changing
    the trigger mode from another thread."""

    status, name, text = SPEC_ERR_TRIGGER_WAIT_ENDED, "SPEC_ERR_TRIGGER_WAIT_ENDED", \
        "the wait for a trigger was ended"


class UsbTransferError(StatusError, ConnectionError):
    status, name, text = SPEC_ERR_USB_TRANSFER, "SPEC_ERR_USB_TRANSFER", "USB transfer failed"


class TransferTimeoutError(StatusError, TimeoutError):
    status, name, text = SPEC_ERR_TIMEOUT, "SPEC_ERR_TIMEOUT", "timed out"


class SystemStatusError(StatusError):
    """Another positive status: the operating system's error number."""

    name = "OS_ERROR"

    @property
    def text(self) -> str:  # type: ignore[override]
        return f"system error: {os.strerror(self.status or 0)}"


class _SystemOSError(SystemStatusError):
    """A system status that is also an OSError: ``errno`` is the status."""

    def __init__(self, message: Optional[str] = None, *, status: Optional[int] = None,
                 function: Optional[str] = None) -> None:
        super().__init__(message, status=status, function=function)
        self.errno = self.status
        self.strerror = os.strerror(self.status or 0)


class SystemPermissionError(_SystemOSError, PermissionError):
    """The system refused access to the instrument (EACCES, EPERM)."""


class SystemConnectionError(_SystemOSError, ConnectionError):
    """The instrument is gone (ENODEV, ENXIO, EIO, ESHUTDOWN, EPIPE)."""


class UnknownStatusError(StatusError):
    name, text = "UNKNOWN_STATUS", "unknown status"


_BY_STATUS: Dict[int, Type[StatusError]] = {
    cls.status: cls  # type: ignore[misc]
    for cls in (FailedError, DeviceAlreadyOpenError, DeviceOfflineError, AlreadyInitializedError,
                InvalidArgumentError, LockTimeoutError, CollectionStoppedError, NotSupportedError,
                WaitTimeoutError, UsbTransferError, TransferTimeoutError, CorrectionsDifferError,
                TriggerTimeoutError, TriggerWaitEndedError)
}


_SYSTEM_CLASSES: Dict[int, Type[StatusError]] = {
    code: cls
    for cls, codes in ((SystemPermissionError, ("EACCES", "EPERM")),
                       (SystemConnectionError, ("ENODEV", "ENXIO", "EIO", "ESHUTDOWN", "EPIPE")))
    for code in (getattr(errno, name, None) for name in codes) if code is not None
}


def error_for(status: int, function: Optional[str] = None) -> StatusError:
    """The exception for a non-zero library status."""
    if status == SPEC_SUCCESS:
        raise ValueError("SPEC_SUCCESS is not an error")
    cls = _BY_STATUS.get(status)
    if cls is None and status > 0:
        cls = _SYSTEM_CLASSES.get(status, SystemStatusError)
    if cls is None:
        cls = UnknownStatusError
    return cls(status=status, function=function)


def check(status: int, function: str) -> None:
    """Raises the exception for ``status`` unless it is ``SPEC_SUCCESS``;
    first a KeyboardInterrupt that arrived during the call."""
    raise_if_interrupted()
    if status != SPEC_SUCCESS:
        raise error_for(status, function)
