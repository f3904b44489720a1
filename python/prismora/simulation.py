"""Simulated instruments: run everything without hardware.

>>> sim = prismora.simulate("1c6b:0009", sample=(520, 40, 1.0))

With simulation on, the library's transfers go to simulated instruments that
answer the real protocols (see docs/simulator.md).  A sample given here waits
beside the light path: :meth:`Spectrometer.calibrate` records the blank and
then the simulator slides the sample in, as a user would after the
reference.  :meth:`SimulatedInstrument.insert_sample` does it by hand.
"""

from __future__ import annotations

import functools
from typing import Any, Callable, Dict, List, Optional, Tuple, Union

from . import _library
from .errors import InvalidArgumentError, check

Sample = Tuple[float, float, float]

_waiting: List["SimulatedInstrument"] = []

# What this process asked of its simulator, for the simulator of a worker
# process (prismora._worker), which starts from the same instruments in the
# same order and gets every later change through ``_mirror``.
_attached: List["SimulatedInstrument"] = []
_enabled = False
_time_scale: Optional[float] = None
_mirror: Optional[Callable[["SimulatedInstrument", str, Tuple[Any, ...], Dict[str, Any]],
                           None]] = None


def _mirrored(method: Callable[..., Any]) -> Callable[..., Any]:
    """A change of a simulated instrument that a worker's copy gets too."""

    @functools.wraps(method)
    def wrapper(self: "SimulatedInstrument", *args: Any, **kwargs: Any) -> Any:
        result = method(self, *args, **kwargs)
        self._history.append((method.__name__, args, kwargs))
        if _mirror is not None:
            _mirror(self, method.__name__, args, kwargs)
        return result

    return wrapper


def _parse_ids(ids: Union[str, Tuple[int, int]]) -> Tuple[int, int]:
    if isinstance(ids, tuple):
        vendor, product = ids
    else:
        try:
            vendor_text, product_text = ids.split(":")
            vendor, product = int(vendor_text, 16), int(product_text, 16)
        except ValueError:
            raise InvalidArgumentError(
                f"expected 'vid:pid' in hexadecimal (e.g. '1c6b:0009'), not {ids!r}",
                status=-6) from None
    if not (0 <= vendor <= 0xFFFF and 0 <= product <= 0xFFFF):
        raise InvalidArgumentError(f"USB ids out of range: {ids!r}", status=-6)
    return vendor, product


class SimulatedInstrument:
    """One plugged-in simulated instrument (a context manager that unplugs it)."""

    def __init__(self, vendor_id: int, product_id: int, serial: Optional[str] = None,
                 sample: Optional[Sample] = None) -> None:
        global _enabled
        lib = _library.load()
        check(lib.SpecSim_Enable(1), "SpecSim_Enable")
        _enabled = True
        handle = lib.SpecSim_Attach(vendor_id, product_id,
                                    serial.encode() if serial is not None else None)
        if handle < 0:
            raise InvalidArgumentError(
                f"no simulated instrument {vendor_id:04x}:{product_id:04x}"
                + (f" with serial {serial!r}" if serial is not None else ""),
                status=handle, function="SpecSim_Attach")
        self.id: int = handle
        self._key = handle  # names it to a worker's copy, also once detached
        self.vendor_id = vendor_id
        self.product_id = product_id
        self.serial = serial
        self.sample: Optional[Sample] = None
        # The changes made since it was plugged in (method, args, kwargs).
        self._history: List[Tuple[str, Tuple[Any, ...], Dict[str, Any]]] = []
        self.sample_inserted = False
        if sample is not None:
            center, fwhm, absorbance = (float(v) for v in sample)
            if not (center > 0 and fwhm > 0 and absorbance >= 0):
                raise InvalidArgumentError(
                    "sample: centre and width must be above 0 nm, absorbance at least 0",
                    status=-6)
            self.sample = (center, fwhm, absorbance)
            _waiting.append(self)
        _attached.append(self)

    @_mirrored
    def insert_sample(self, sample: Optional[Sample] = None) -> None:
        """Puts the sample (this one, or the one given to simulate()) in the light path."""
        self._insert(sample)

    def _insert(self, sample: Optional[Sample] = None) -> None:
        center, fwhm, absorbance = sample if sample is not None else (self.sample or (0, 1, 0))
        check(_library.load().SpecSim_SetSample(self.id, center, fwhm, absorbance),
              "SpecSim_SetSample")
        self.sample_inserted = absorbance > 0
        if self in _waiting:
            _waiting.remove(self)

    @_mirrored
    def remove_sample(self) -> None:
        """Takes any sample out of the light path."""
        check(_library.load().SpecSim_SetSample(self.id, 500.0, 10.0, 0.0), "SpecSim_SetSample")
        self.sample_inserted = False

    @_mirrored
    def set_fault(self, fault: str) -> None:
        """"none", "unplug", "no-reply", "short-reply", "stall", "garbage", "serial-busy N"."""
        check(_library.load().SpecSim_SetFault(self.id, fault.encode()), "SpecSim_SetFault")

    @_mirrored
    def set_property(self, key: str, value: Union[str, bytes]) -> None:
        """One of the instrument's properties (docs/simulator.md), e.g.
        ``set_property("serial", b"\\x01AB")``: a text, or bytes taken as they are."""
        raw = value if isinstance(value, bytes) else value.encode()
        check(_library.load().SpecSim_SetProperty(self.id, key.encode(), raw),
              "SpecSim_SetProperty")

    @_mirrored
    def send_trigger(self) -> None:
        """One trigger on the instrument's trigger input (Ocean Optics): a
        read waiting in a trigger mode starts its scan now; a trigger while
        none waits is lost."""
        check(_library.load().SpecSim_SendTrigger(self.id), "SpecSim_SendTrigger")

    def set_trigger_period(self, seconds: float) -> None:
        """A trigger every ``seconds`` of instrument time (scaled by the time
        scale); 0 stops them."""
        self.set_property("trigger-period", repr(float(seconds) * 1000.0))

    @_mirrored
    def detach(self) -> None:
        """Unplugs the instrument."""
        if self in _waiting:
            _waiting.remove(self)
        if self in _attached:
            _attached.remove(self)
        if self.id > 0:
            check(_library.load().SpecSim_Detach(self.id), "SpecSim_Detach")
            self.id = 0

    def __enter__(self) -> "SimulatedInstrument":
        return self

    def __exit__(self, *exc: object) -> None:
        self.detach()

    def __repr__(self) -> str:
        return f"SimulatedInstrument({self.vendor_id:04x}:{self.product_id:04x}, id={self.id})"


def simulate(ids: Union[str, Tuple[int, int]], *, sample: Optional[Sample] = None,
             serial: Optional[str] = None, time_scale: Optional[float] = None
             ) -> SimulatedInstrument:
    """Switches simulation on and plugs in a simulated instrument.

    Args:
        ids: ``"vid:pid"`` in hexadecimal, e.g. ``"1c6b:0009"`` (Prismora Plus)
            or ``"2457:1022"`` (Ocean Optics USB4000).
        sample: ``(center_nm, fwhm_nm, peak_absorbance)``, a Gaussian
            absorption band that :meth:`Spectrometer.calibrate` puts in the
            light path after the reference.
        serial: the instrument's serial number (a default otherwise).
        time_scale: 1.0 real time, 0.01 a hundred times faster (applies to
            every pause and time-out of the library).
    """
    vendor, product = _parse_ids(ids)
    if time_scale is not None:
        set_time_scale(time_scale)
    return SimulatedInstrument(vendor, product, serial=serial, sample=sample)


def set_time_scale(scale: float) -> None:
    """1.0 real time, 0.01 a hundred times faster (0.001 to 100; applies only
    while simulation is on)."""
    global _time_scale
    check(_library.load().SpecSim_SetTimeScale(float(scale)), "SpecSim_SetTimeScale")
    _time_scale = float(scale)


def reset() -> None:
    """Unplugs all simulated instruments, clears faults; time scale back to 1.0."""
    global _time_scale
    _waiting.clear()
    _attached.clear()
    check(_library.load().SpecSim_Reset(), "SpecSim_Reset")
    _time_scale = None


def disable() -> None:
    """Routes the library back to the system's USB devices."""
    global _enabled
    check(_library.load().SpecSim_Enable(0), "SpecSim_Enable")
    _enabled = False


def _insert_waiting_samples() -> None:
    """Called after a reference: slides in every sample that waits (in this
    process's simulator only: a worker's copy waits for its own reference)."""
    for instrument in list(_waiting):
        instrument._insert()
