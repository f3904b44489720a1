"""The receiving end of the library's log: the sink the library calls with
each line, and where the line goes (the ``"prismora"`` logger, a file, or
nowhere).  :mod:`._library` installs the sink as it loads the library;
:mod:`.log` holds the public functions that choose the destination.  This
module imports nothing of the package, so both can import it.
"""

from __future__ import annotations

import ctypes
import logging
import threading
from typing import IO, Optional

logger = logging.getLogger("prismora")

#: The C type of the library's log sink: (context, line).
LogSink = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p)

_lock = threading.Lock()
_file: Optional[IO[str]] = None
_discard = False
_local = threading.local()


def in_library_callback() -> bool:
    """True on a thread that is inside a call from the library (a log line,
    a search trial): the library may hold its device lock there."""
    return getattr(_local, "depth", 0) > 0


class library_callback:
    """Marks the current thread as running inside a call from the library."""

    def __enter__(self) -> None:
        _local.depth = getattr(_local, "depth", 0) + 1

    def __exit__(self, *exc: object) -> None:
        _local.depth -= 1


def _receive(_context: Optional[int], line: Optional[bytes]) -> None:
    # Runs on whichever thread logs, the library's collection thread too.
    # It must never raise into the library.
    try:
        with library_callback():
            deliver((line or b"").decode("utf-8", "replace"))
    except Exception:  # noqa: BLE001 - a log line is never worth an error
        pass


def deliver(text: str) -> None:
    """One line to where the library's lines go."""
    if _discard:
        return
    with _lock:
        if _file is not None:
            _file.write(text + "\n")
            _file.flush()
            return
    if logger.isEnabledFor(logging.DEBUG):
        logger.debug("%s", text)


def wanted() -> bool:
    """Whether a line would go anywhere (a worker process sends its lines then)."""
    return not _discard and (_file is not None or logger.isEnabledFor(logging.DEBUG))


#: Kept alive for the life of the process: the library holds a pointer to it.
_sink = LogSink(_receive)


def install(lib: ctypes.CDLL) -> None:
    """Routes the library's log to this module (called when the library loads)."""
    lib.SpecExt_SetLogSink(_sink, None)


def set_destination(opened: Optional[IO[str]], discard: bool) -> None:
    """Lines to ``opened`` (closing the file used before), or discarded, or
    with both unset to the logger."""
    global _file, _discard
    with _lock:
        if _file is not None:
            _file.close()
        _file, _discard = opened, discard
