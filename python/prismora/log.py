"""The library's diagnostic log.

The library writes one line per call to the process's standard output (file
descriptor 1).  :func:`redirect_library_log` moves that stream to a file or
discards it, while Python's ``sys.stdout`` keeps writing where it did.
"""

from __future__ import annotations

import os
import sys
from typing import Optional

_saved_fd: Optional[int] = None


def redirect_library_log(path: Optional[str] = None) -> None:
    """Sends the library's log to ``path`` (discarded when None).

    File descriptor 1 is pointed at the file; ``sys.stdout`` is reopened on a
    duplicate of the original standard output, so ``print`` still reaches the
    terminal or pipe.  Call it once, early, before anything else writes to
    file descriptor 1.
    """
    global _saved_fd
    sys.stdout.flush()
    if _saved_fd is None:
        _saved_fd = os.dup(1)
        sys.stdout = os.fdopen(os.dup(_saved_fd), "w", buffering=1,
                               encoding=sys.stdout.encoding or "utf-8")
    target = os.open(path if path is not None else os.devnull,
                     os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    os.dup2(target, 1)
    os.close(target)
