"""Rich display in Jupyter: an identity table for a Spectrometer and a
Measurement, and a small plot of a Measurement when matplotlib is installed.

IPython calls ``_repr_html_`` and ``_repr_png_``; a ``_repr_png_`` that
returns None (no matplotlib) leaves the other forms.
"""

from __future__ import annotations

import html
import io
from typing import Any, Iterable, Optional, Tuple

from . import writers


def _table(title: str, rows: Iterable[Tuple[str, Any]]) -> str:
    body = "".join(f"<tr><th style=\"text-align:left\">{html.escape(str(k))}</th>"
                   f"<td style=\"text-align:left\">{html.escape(str(v))}</td></tr>"
                   for k, v in rows)
    return f"<table><caption>{html.escape(title)}</caption>{body}</table>"


def spectrometer_html(spec: Any) -> str:
    """The table of a prismora.Spectrometer (not imported here: it imports
    this module)."""
    rows = [("model", spec.model), ("USB id", spec.usb_id), ("serial", spec.serial),
            ("firmware", spec.firmware)]
    if spec.closed:
        rows.append(("state", "closed"))
        return _table("Spectrometer", rows)
    try:
        wl = spec.wavelengths()
        rows += [("pixels", len(wl)),
                 ("wavelengths", f"{wl.min():.1f} - {wl.max():.1f} nm" if len(wl) else "-"),
                 ("integration time", f"{spec.integration_time_us / 1000:g} ms"),
                 ("scans to average", spec.scans_to_average),
                 ("boxcar half-width", spec.boxcar_width),
                 ("state", "open")]
    except Exception as error:  # noqa: BLE001 - a display never raises
        rows.append(("state", f"open; not answering: {error}"))
    return _table("Spectrometer", rows)


def measurement_html(m: writers.Measurement) -> str:
    rows = [("quantity", m.quantity), ("model", m.model or "-"), ("serial", m.serial or "-"),
            ("points", len(m.values))]
    if len(m.wavelengths):
        rows.append(("wavelengths", f"{m.wavelengths.min():.1f} - {m.wavelengths.max():.1f} nm"))
    rows += [("integration time", f"{m.integration_time_us / 1000:g} ms"),
             ("scans to average", m.scans_to_average), ("boxcar half-width", m.boxcar_width)]
    if m.time is not None:
        rows.append(("time (UTC)", m.time.strftime("%Y-%m-%d %H:%M:%S")))
    if m.saturated is not None:
        rows.append(("saturated pixels", m.saturated_pixels))
    return _table("Measurement", rows)


def measurement_png(m: writers.Measurement) -> Optional[bytes]:
    try:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
    except ImportError:
        return None
    if len(m.values) == 0:
        return None
    # A figure of its own (no pyplot state): 480 x 240 pixels.
    figure = Figure(figsize=(6, 3), dpi=80)
    FigureCanvasAgg(figure)
    axes = figure.add_subplot()
    axes.plot(m.wavelengths, m.values, linewidth=1.0)
    axes.set_xlabel("wavelength (nm)")
    axes.set_ylabel(m.quantity)
    axes.set_title(f"{m.model or 'spectrum'}: {m.quantity}", fontsize=10)
    figure.tight_layout()
    out = io.BytesIO()
    figure.savefig(out, format="png")
    return out.getvalue()


# Measurement is the files' record; its display forms are kept here with
# the Spectrometer's.
writers.Measurement._repr_html_ = measurement_html  # type: ignore[attr-defined]
writers.Measurement._repr_png_ = measurement_png  # type: ignore[attr-defined]
