"""Ctrl-C (or a notebook's interrupt) during a library call.

Python runs its SIGINT handler on the main thread at the next Python
instruction, which during a library call is often inside a ctypes callback
(a log line, a search trial): the KeyboardInterrupt raised there is printed
and dropped by ctypes, and the call goes on as if nothing had happened.
While a Spectrometer method runs on the main thread, the handler below takes
SIGINT instead and only notes the interrupt, which :func:`raise_if_interrupted`
(called after each library call, and when the method ends) raises in the
caller once that call has returned.  The library's call always finishes, so
the instrument is left as the call leaves it.
"""

import functools
import signal
import threading
from typing import Any, Callable, Optional, TypeVar

_F = TypeVar("_F", bound=Callable[..., Any])

_state = threading.local()


def _handler(signum: int, frame: Any) -> None:
    # Python may run this at the first instruction of a callback, before the
    # callback marks itself as one: only note the interrupt.
    _state.pending = True


def raise_if_interrupted() -> None:
    """Raises the KeyboardInterrupt noted during the last library call."""
    if getattr(_state, "pending", False):
        _state.pending = False
        raise KeyboardInterrupt


def deferring(method: _F) -> _F:
    """Runs ``method`` with SIGINT taken by the handler above (main thread
    only, and only where Python's own handler, or one marked
    ``raises_keyboard_interrupt``, would raise KeyboardInterrupt)."""

    @functools.wraps(method)
    def wrapper(*args: Any, **kwargs: Any) -> Any:
        if (threading.current_thread() is not threading.main_thread()
                or getattr(_state, "depth", 0) > 0):
            return method(*args, **kwargs)
        previous: Optional[Any] = signal.getsignal(signal.SIGINT)
        if (previous is not signal.default_int_handler
                and not getattr(previous, "raises_keyboard_interrupt", False)):
            return method(*args, **kwargs)  # the host handles SIGINT its own way
        _state.pending = False
        _state.depth = 1
        signal.signal(signal.SIGINT, _handler)
        try:
            return method(*args, **kwargs)
        finally:
            _state.depth = 0
            signal.signal(signal.SIGINT, previous)
            # Also when the method failed: the interrupt is what the caller
            # asked for (the failure stays as its __context__).
            raise_if_interrupted()

    return wrapper  # type: ignore[return-value]
