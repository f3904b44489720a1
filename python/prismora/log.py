"""The library's diagnostic log.

The library writes one plain line per event (about two thousand for a short
session).  The package never lets them reach the terminal: from the moment
the library is loaded, every line goes to the :mod:`logging` logger
``"prismora"`` at DEBUG level, which shows nothing unless the program asks
for it::

    logging.getLogger("prismora").setLevel(logging.DEBUG)
    logging.basicConfig()                          # or any handler

:func:`redirect_library_log` writes the lines to a file instead, or
discards them.  Nothing here touches ``sys.stdout`` or file descriptor 1:
the lines are handed over by the library (``SpecExt_SetLogSink``).
"""

from __future__ import annotations

from typing import Optional

from . import _library
from ._log_sink import LogSink, in_library_callback, library_callback, logger, set_destination

__all__ = ["LogSink", "in_library_callback", "library_callback", "log_to_logging", "logger",
           "redirect_library_log"]


def redirect_library_log(path: Optional[str] = None) -> None:
    """Writes the library's log lines to the file at ``path`` (appending), or
    discards them when ``path`` is None.

    :func:`log_to_logging` returns to the default (the ``"prismora"`` logger).
    """
    _library.load()
    opened = open(path, "a", encoding="utf-8") if path is not None else None
    set_destination(opened, opened is None)


def log_to_logging() -> None:
    """Sends the library's log to the ``"prismora"`` logger at DEBUG (the default)."""
    set_destination(None, False)
