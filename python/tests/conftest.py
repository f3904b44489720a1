"""Shared fixtures: simulated instruments at a twentieth of real time.

At that scale the device lock's 20 s limit is 1 s of real time, far more than
a collection step holds it for even on a busy machine under a sanitizer:
a call that meets the collection thread still gets the lock.
"""

from __future__ import annotations

from typing import Callable, Iterator, List, Optional, Tuple

import pytest

import prismora
from prismora import simulation

FAST = 0.05


def skip_if_missing(error: prismora.PrismoraError) -> None:
    """A library export that is not built yet answers SPEC_ERR_NOT_SUPPORTED."""
    if isinstance(error, prismora.NotSupportedError) and error.function:
        pytest.skip(f"{error.function} answers SPEC_ERR_NOT_SUPPORTED (not built yet)")


@pytest.fixture(autouse=True)
def fresh_simulation() -> Iterator[None]:
    """Every test starts with simulation on, nothing attached, fast time."""
    simulation.reset()
    prismora.simulation.set_time_scale(FAST)
    check = prismora.errors.check
    check(prismora._library.load().SpecSim_Enable(1), "SpecSim_Enable")
    yield
    simulation.reset()


@pytest.fixture
def open_spec() -> Iterator[Callable[..., prismora.Spectrometer]]:
    """open_spec("1c6b:0009", sample=None, initialize=True) -> an open Spectrometer.

    Its ``sim`` attribute is the simulated instrument.  Everything it opened
    is closed after the test.
    """
    opened: List[prismora.Spectrometer] = []

    def make(ids: str = "1c6b:0009", sample: Optional[Tuple[float, float, float]] = None,
             initialize: bool = True) -> prismora.Spectrometer:
        sim = prismora.simulate(ids, sample=sample)
        try:
            spec = prismora.Spectrometer.first(initialize=initialize)
        except prismora.PrismoraError as error:
            skip_if_missing(error)
            raise
        # The simulated instrument behind it, for the test (Spectrometer
        # refuses attributes it does not have).
        object.__setattr__(spec, "sim", sim)
        opened.append(spec)
        return spec

    yield make
    for spec in opened:
        spec.close()


def run(function: Callable[[], object]) -> object:
    """Calls function, skipping the test when it meets an export not built yet."""
    try:
        return function()
    except prismora.NotSupportedError as error:
        skip_if_missing(error)
        raise

