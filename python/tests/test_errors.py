"""Statuses become exceptions of one hierarchy, with the status name and code."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

import prismora
from prismora import errors


@pytest.mark.parametrize("status, cls, name, text", [
    (-1, prismora.FailedError, "SPEC_ERR_FAILED", "failed"),
    (-2, prismora.DeviceAlreadyOpenError, "SPEC_ERR_DEVICE_ALREADY_OPEN", "device already open"),
    (-3, prismora.DeviceOfflineError, "SPEC_ERR_DEVICE_OFFLINE", "device offline"),
    (-4, prismora.AlreadyInitializedError, "SPEC_ERR_ALREADY_INITIALIZED", "already initialised"),
    (-6, prismora.InvalidArgumentError, "SPEC_ERR_INVALID_ARGUMENT", "invalid argument"),
    (-7, prismora.LockTimeoutError, "SPEC_ERR_LOCK_TIMEOUT", "device busy, lock timed out"),
    (-8, prismora.CollectionStoppedError, "SPEC_ERR_COLLECTION_STOPPED", "collection stopped"),
    (-11, prismora.NotSupportedError, "SPEC_ERR_NOT_SUPPORTED", "not supported"),
    (-21, prismora.CorrectionsDifferError, "SPEC_ERR_CORRECTIONS_DIFFER",
     "dark or reference taken under other detector corrections"),
    (1, prismora.UsbTransferError, "SPEC_ERR_USB_TRANSFER", "USB transfer failed"),
    (1460, prismora.TransferTimeoutError, "SPEC_ERR_TIMEOUT", "timed out"),
    (5, prismora.SystemConnectionError, "OS_ERROR", "system error: Input/output error"),
    (13, prismora.SystemPermissionError, "OS_ERROR", "system error: Permission denied"),
    (22, prismora.SystemStatusError, "OS_ERROR", "system error: Invalid argument"),
    (-9, prismora.UnknownStatusError, "UNKNOWN_STATUS", "unknown status"),
])
def test_each_status_has_its_class_name_and_code(status, cls, name, text):
    error = prismora.error_for(status, "Spec_GetSpectra")
    assert type(error) is cls
    assert isinstance(error, prismora.StatusError) and isinstance(error, prismora.PrismoraError)
    assert (error.status, error.name, error.function) == (status, name, "Spec_GetSpectra")
    assert str(error) == f"Spec_GetSpectra: {text} ({name}, {status})"
    with pytest.raises(cls) as raised:
        errors.check(status, "Spec_GetSpectra")
    assert raised.value.status == status


@pytest.mark.parametrize("status, builtin", [
    (-7, TimeoutError), (1460, TimeoutError), (-6, ValueError), (-3, ConnectionError),
    (1, ConnectionError), (5, ConnectionError), (13, PermissionError), (1, OSError),
])
def test_builtin_bases_catch_them(status, builtin):
    with pytest.raises(builtin) as raised:
        errors.check(status, "Spec_GetSpectra")
    assert raised.value.status == status
    assert str(raised.value).startswith("Spec_GetSpectra: ")
    if isinstance(raised.value, prismora.SystemStatusError):
        assert raised.value.errno == status


def test_success_is_not_an_error():
    errors.check(0, "Spec_GetSpectra")
    with pytest.raises(ValueError):
        prismora.error_for(0)


def test_conditions_that_are_not_statuses():
    for cls in (prismora.NoInstrumentError, prismora.NotCalibratedError,
                prismora.LibraryNotFoundError, prismora.ClosedError):
        error = cls()
        assert isinstance(error, prismora.PrismoraError)
        assert not isinstance(error, prismora.StatusError)
        assert error.status is None and error.name.isupper() and str(error)


def run_python(code: str, **env: str) -> subprocess.CompletedProcess:
    environment = dict(os.environ, **env)
    environment["PYTHONPATH"] = str(Path(prismora.__file__).resolve().parent.parent)
    return subprocess.run([sys.executable, "-c", code], env=environment, capture_output=True,
                          text=True, timeout=120)


def test_a_missing_library_is_named():
    result = run_python(
        "import prismora\n"
        "try:\n"
        "    prismora.library_version()\n"
        "except prismora.LibraryNotFoundError as e:\n"
        "    print(type(e).__name__, e)\n",
        PRISMORA_LIBRARY="/nonexistent/libPrismoraSDK.so")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(
        "LibraryNotFoundError cannot load PRISMORA_LIBRARY=/nonexistent/libPrismoraSDK.so")


def test_the_library_comes_from_the_environment_variable():
    assert prismora.library_path() == os.environ["PRISMORA_LIBRARY"]
    assert prismora.library_version() == (2, 5)
