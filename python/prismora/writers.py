"""Files of a measurement: CSV (with a JSON metadata file beside it),
JCAMP-DX and JSON, what the ``prismora`` tool writes for the same
measurement (see docs/cli.md): CSV and JCAMP-DX byte for byte, JSON the same
document in the same layout (the tool's JSON library may end a number in
another digit that reads back as the same value).

>>> m = spec.measurement("absorbance")          # or spec.spectrum()
>>> prismora.write_csv("sample.csv", m)          # and sample.csv.json
>>> prismora.write_jcamp("sample.jdx", m)
>>> prismora.write_json("sample.json", m)

Every file is written whole or not at all: the text goes to a temporary
file in the same folder, which then replaces the target.  A failed write
raises ``OSError`` and leaves an earlier file of that name as it was.
"""

from __future__ import annotations

import datetime as _dt
import json
import math
import os
import pwd
import tempfile
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

#: Quantities: name -> (CSV and JSON column, unit, JCAMP-DX YUNITS).
QUANTITIES: Dict[str, Tuple[str, str, str]] = {
    "counts": ("counts", "counts", "COUNTS"),
    "dark counts": ("dark_counts", "counts", "COUNTS"),
    "absorbance": ("absorbance", "AU", "ABSORBANCE"),
    "transmittance": ("transmittance_percent", "%", "TRANSMITTANCE"),
    "relative intensity": ("relative_intensity", "", "RELATIVE INTENSITY"),
}

#: Quantity -> the ``mode`` of a JSON document (the names serve and publish use).
JSON_MODES: Dict[str, str] = {
    "counts": "raw",
    "dark counts": "dark",
    "absorbance": "absorbance",
    "transmittance": "transmittance",
    "relative intensity": "intensity",
}

#: Longest line of a JCAMP-DX file.
JCAMP_LINE_LIMIT = 80


@dataclass(frozen=True)
class Measurement:
    """A measured spectrum with what the files record about it.

    Only pixels whose wavelength and value are both finite are kept (the
    calibrated values outside the wavelength window are NaN and left out).
    ``saturated`` is None when saturation was not judged (calibrated values).
    """

    quantity: str
    wavelengths: np.ndarray
    values: np.ndarray
    model: str = ""
    usb_model: str = ""
    display_name: str = ""
    serial: str = ""
    firmware: str = ""
    integration_time_us: int = 0
    scans_to_average: int = 0
    boxcar_width: int = 0
    time: Optional[_dt.datetime] = None
    nonlinearity_corrected: bool = False
    stray_light_corrected: bool = False
    full_scale: int = 0
    saturated: Optional[bool] = None
    saturated_pixels: int = 0

    def __post_init__(self) -> None:
        if self.quantity not in QUANTITIES:
            raise ValueError(f"quantity must be one of {', '.join(QUANTITIES)}, "
                             f"not {self.quantity!r}")
        wavelengths = np.asarray(self.wavelengths, dtype=float)
        values = np.asarray(self.values, dtype=float)
        n = min(len(wavelengths), len(values))
        keep = np.isfinite(wavelengths[:n]) & np.isfinite(values[:n])
        object.__setattr__(self, "wavelengths", wavelengths[:n][keep])
        object.__setattr__(self, "values", values[:n][keep])
        when = self.time or _dt.datetime.now(_dt.timezone.utc)
        if when.tzinfo is None:
            when = when.replace(tzinfo=_dt.timezone.utc)
        object.__setattr__(self, "time", when.astimezone(_dt.timezone.utc))

    @property
    def column(self) -> str:
        return QUANTITIES[self.quantity][0]

    @property
    def unit(self) -> str:
        return QUANTITIES[self.quantity][1]

    @property
    def utc(self) -> str:
        """``"2026-12-22T10:00:00Z"`` (whole seconds)."""
        return _whole_seconds(self.time).strftime("%Y-%m-%dT%H:%M:%SZ")

    @property
    def timestamp(self) -> str:
        """``"2026-12-22T10:00:00.123Z"``: the JSON documents' timestamp (UTC,
        milliseconds)."""
        when = self.time.replace(microsecond=self.time.microsecond // 1000 * 1000)
        return when.strftime("%Y-%m-%dT%H:%M:%S.") + f"{when.microsecond // 1000:03d}Z"

    def band(self) -> Optional[Tuple[float, float]]:
        """(wavelength, value) of the band: the minimum for transmittance,
        else the maximum; the wavelength is the centroid of the band's top
        tenth around the extreme pixel.  None without values, for a dark
        spectrum, and when it stands within DISTINCT_BAND_NOISE_WIDTHS noise
        widths (:func:`pixel_noise`) of the median value: a noise maximum is
        no band.  The tool decides the same way."""
        if self.quantity == "dark counts":
            return None
        band = find_peak(self.wavelengths, self.values, lowest=self.quantity == "transmittance")
        if band is None:
            return None
        values = np.asarray(self.values, dtype=float)
        finite = values[np.isfinite(values)]
        median = float(np.partition(finite, finite.size // 2)[finite.size // 2])
        if abs(band[1] - median) <= DISTINCT_BAND_NOISE_WIDTHS * pixel_noise(values):
            return None
        return band

    @classmethod
    def from_json(cls, document: Union[str, Dict[str, Any]]) -> "Measurement":
        """The measurement of a JSON document the tool (or :func:`write_json`) wrote."""
        j = json.loads(document) if isinstance(document, str) else document
        modes = {mode: quantity for quantity, mode in JSON_MODES.items()}
        if j["mode"] not in modes:
            raise ValueError(f"mode must be one of {', '.join(modes)}, not {j['mode']!r}")
        quantity = modes[j["mode"]]
        instrument = j.get("instrument") or {}
        when = _dt.datetime.strptime(j["timestamp"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(
            tzinfo=_dt.timezone.utc)
        return cls(quantity=quantity, wavelengths=np.array(j["wavelengths"], dtype=float),
                   values=np.array(j["values"], dtype=float),
                   model=instrument.get("model") or "",
                   usb_model=instrument.get("usb_model") or "",
                   display_name=instrument.get("display_name") or "",
                   serial=instrument.get("serial") or "",
                   firmware=instrument.get("firmware") or "",
                   integration_time_us=int(j["integration_time_us"]),
                   scans_to_average=int(j["scans"]), boxcar_width=int(j["boxcar"]), time=when,
                   full_scale=int(j.get("full_scale_counts") or 0),
                   saturated=j.get("saturated"),
                   saturated_pixels=int(j.get("saturated_pixels") or 0),
                   nonlinearity_corrected=bool((j.get("corrections") or {}).get("nonlinearity")),
                   stray_light_corrected=bool((j.get("corrections") or {}).get("stray_light")))


def _whole_seconds(when: _dt.datetime) -> _dt.datetime:
    return when.replace(microsecond=0)


#: How many noise widths a band stands from the median value at least.
DISTINCT_BAND_NOISE_WIDTHS = 8.0


def pixel_noise(values: Sequence[float]) -> float:
    """The pixel-to-pixel noise (standard deviation of one value) from the
    median second difference of neighbours, so that neither a slope nor a
    band counts; 0 with fewer than three values."""
    v = np.asarray(values, dtype=float)
    if v.size < 3:
        return 0.0
    steps = np.abs(v[2:] - 2.0 * v[1:-1] + v[:-2])
    steps = steps[np.isfinite(steps)]
    if steps.size == 0:
        return 0.0
    # For Gaussian noise of deviation s a second difference has deviation
    # sqrt(6) s, and the median of its magnitude is 0.6745 of that.
    return float(np.partition(steps, steps.size // 2)[steps.size // 2]) / (0.6745 * math.sqrt(6.0))


def find_peak(wavelengths: Sequence[float], values: Sequence[float], lowest: bool = False
              ) -> Optional[Tuple[float, float]]:
    """The extreme value and, as its wavelength, the centroid of the
    contiguous top tenth of the band around it (so that noise on a broad
    band does not pick one pixel).  The tool computes it the same way."""
    w = [float(x) for x in wavelengths]
    v = [float(x) for x in values]
    n = min(len(w), len(v))

    def usable(i: int) -> bool:
        return math.isfinite(v[i]) and math.isfinite(w[i])

    best: Optional[int] = None
    other = 0.0
    for i in range(n):
        if not usable(i):
            continue
        if best is None:
            other = v[i]
        if best is None or (v[i] < v[best] if lowest else v[i] > v[best]):
            best = i
        other = max(other, v[i]) if lowest else min(other, v[i])
    if best is None:
        return None
    i = best
    wavelength = w[i]
    height = abs(v[i] - other)
    if height > 0.0:
        threshold = v[i] + 0.1 * height if lowest else v[i] - 0.1 * height

        def in_top(k: int) -> bool:
            return usable(k) and (v[k] <= threshold if lowest else v[k] >= threshold)

        lo = hi = i
        while lo > 0 and in_top(lo - 1):
            lo -= 1
        while hi + 1 < n and in_top(hi + 1):
            hi += 1
        total = weighted = 0.0
        for k in range(lo, hi + 1):
            weight = abs(v[k] - threshold)
            total += weight
            weighted += weight * w[k]
        if total > 0.0:
            wavelength = weighted / total
    return wavelength, v[i]


# ------------------------------------------------------------------ texts

def _fixed(value: float, digits: int) -> str:
    return "%.*f" % (digits, value)


def _significant(value: float, digits: int = 6) -> str:
    return "%.*g" % (digits, value)


def _number(value: float) -> Optional[float]:
    return float(value) if math.isfinite(value) else None


def to_json(m: Measurement) -> Dict[str, Any]:
    """The JSON document of a measurement (as the tool's ``--json``)."""
    band = m.band()
    return {
        "instrument": {"model": m.model, "display_name": m.display_name,
                       "usb_model": m.usb_model or None,
                       "serial": m.serial, "firmware": m.firmware},
        "mode": JSON_MODES[m.quantity],
        "unit": m.unit,
        "integration_time_us": int(m.integration_time_us),
        "scans": m.scans_to_average,
        "boxcar": m.boxcar_width,
        "corrections": {"nonlinearity": bool(m.nonlinearity_corrected),
                        "stray_light": bool(m.stray_light_corrected)},
        "timestamp": m.timestamp,
        "peak": ({"wavelength_nm": _number(band[0]), "value": _number(band[1])}
                 if band is not None else None),
        "saturated": m.saturated,
        "saturated_pixels": m.saturated_pixels if m.saturated is not None else None,
        "full_scale_counts": m.full_scale if m.full_scale > 0 else None,
        "wavelengths": [float(x) for x in m.wavelengths],
        "values": [float(x) for x in m.values],
    }


def json_text(document: Dict[str, Any]) -> str:
    """A document as the tool prints it: two-space indent, keys sorted, UTF-8."""
    return json.dumps(document, indent=2, sort_keys=True, ensure_ascii=False,
                      allow_nan=False) + "\n"


def csv_text(m: Measurement) -> str:
    """The column names, then one ``wavelength,value`` row per pixel."""
    lines = [f"wavelength_nm,{m.column}"]
    lines += [f"{_fixed(x, 3)},{_significant(y, 7)}" for x, y in zip(m.wavelengths, m.values)]
    return "\n".join(lines) + "\n"


def csv_metadata(m: Measurement) -> Dict[str, Any]:
    """The metadata of a CSV file (its FILE.json)."""
    j = to_json(m)
    del j["wavelengths"], j["values"]
    j["format"] = "prismora csv metadata 1"
    j["columns"] = ["wavelength_nm", m.column]
    j["points"] = len(m.values)
    return j


def csv_metadata_path(path: Union[str, os.PathLike]) -> str:
    """The metadata file of a CSV file: ``x.csv`` -> ``x.csv.json``."""
    return os.fspath(path) + ".json"


def evenly_spaced(wavelengths: Sequence[float]) -> bool:
    """Whether the wavelengths form an even grid (to 1e-6 nm)."""
    x = [float(v) for v in wavelengths]
    if len(x) < 3:
        return False
    step = (x[-1] - x[0]) / (len(x) - 1)
    if not abs(step) > 0.0:
        return False
    return all(abs(x[i] - (x[0] + i * step)) <= 1e-6 for i in range(len(x)))


def default_owner() -> str:
    """The login name of the user running this, else "public domain"."""
    try:
        name = pwd.getpwuid(os.getuid()).pw_name
    except (KeyError, OSError):
        name = ""
    return name or "public domain"


def _one_line(value: str) -> str:
    # A line break in a value would start a new labelled line; "$$" starts
    # a comment to the end of the line, so a space goes between every two
    # dollar signs (as the tool writes it).
    line = "".join(" " if ord(c) < 0x20 or ord(c) == 0x7F else c for c in value)
    return line.replace("$$", "$ $").replace("$$", "$ $")


def _labelled(out: List[str], label: str, value: str) -> None:
    """``##LABEL=value``; a longer line goes on in continuation lines, broken
    at a space (which the line break stands for), never inside a word (as
    the tool writes it)."""
    prefix = f"##{label}="
    line = prefix + _one_line(value)
    first = True
    least = len(prefix)
    while len(line) > JCAMP_LINE_LIMIT:
        cut = line.rfind(" ", 0, JCAMP_LINE_LIMIT + 1)
        skip = 1
        if cut <= least:
            if first:
                cut, skip = len(prefix), 0
            else:
                cut = line.find(" ", JCAMP_LINE_LIMIT + 1)
        if cut == -1:
            break
        out.append(line[:cut])
        line = line[cut + skip:]
        first = False
        least = 0
        if line.startswith("##") or line.startswith("$$"):
            line = " " + line
            least = 1
    out.append(line)


def _scaled(y: Sequence[float]) -> Tuple[int, List[int]]:
    """(exponent, integers) with value = integer * 10**exponent, the largest
    magnitude with nine significant digits (as the tool computes them)."""
    largest = max((abs(v) for v in y), default=0.0)
    exponent = int(("%.8e" % largest).split("e")[1]) - 8 if largest > 0.0 else 0
    power = float("1e%d" % abs(exponent))
    integers = []
    for v in y:
        scaled = v * power if exponent < 0 else v / power
        whole = math.floor(abs(scaled) + 0.5)
        integers.append(-whole if scaled < 0 else whole)
    return exponent, integers


def _decimal(n: int, exponent: int) -> str:
    """n * 10**exponent as a plain decimal, without exponent notation."""
    if n == 0:
        return "0"
    digits = str(abs(n))
    if exponent >= 0:
        digits += "0" * exponent
    else:
        fraction = -exponent
        digits = digits.rjust(fraction + 1, "0")
        digits = (digits[:-fraction] + "." + digits[-fraction:]).rstrip("0").rstrip(".")
    return ("-" if n < 0 else "") + digits


def jcamp_text(m: Measurement, owner: Optional[str] = None) -> str:
    """JCAMP-DX 4.24, no line over 80 characters: values as integers scaled
    by ##YFACTOR, ##XYDATA=(X++(Y..Y)) for an evenly spaced grid,
    ##PEAK TABLE=(XY..XY) otherwise.  Transmittance is written as a
    fraction."""
    owner = default_owner() if owner is None else owner
    y = [float(v) / 100.0 if m.quantity == "transmittance" else float(v) for v in m.values]
    x = [float(v) for v in m.wavelengths]
    exponent, n = _scaled(y)
    when = _whole_seconds(m.time)
    out: List[str] = []
    _labelled(out, "TITLE", f"{m.model} {m.quantity} spectrum")
    _labelled(out, "JCAMP-DX", "4.24")
    _labelled(out, "DATA TYPE", "UV/VIS SPECTRUM")
    _labelled(out, "ORIGIN", "prismora command-line tool")
    _labelled(out, "OWNER", owner or "public domain")
    _labelled(out, "DATE", when.strftime("%y/%m/%d"))
    _labelled(out, "TIME", when.strftime("%H:%M:%S"))
    _labelled(out, "LONGDATE", when.strftime("%Y/%m/%d %H:%M:%S +0000"))
    _labelled(out, "SPECTROMETER/DATA SYSTEM",
              f"{m.model}, serial {m.serial}, firmware {m.firmware}")
    _labelled(out, "$INTEGRATION TIME MS", _fixed(m.integration_time_us / 1000.0, 3))
    _labelled(out, "$SCANS", str(m.scans_to_average))
    _labelled(out, "$BOXCAR", str(m.boxcar_width))
    _labelled(out, "$NONLINEARITY CORRECTION", "ON" if m.nonlinearity_corrected else "OFF")
    _labelled(out, "$STRAY LIGHT CORRECTION", "ON" if m.stray_light_corrected else "OFF")
    _labelled(out, "$UTC", m.utc)
    if m.saturated is not None:
        _labelled(out, "$SATURATED", "YES" if m.saturated else "NO")
    _labelled(out, "XUNITS", "NANOMETERS")
    _labelled(out, "YUNITS", QUANTITIES[m.quantity][2])
    _labelled(out, "XFACTOR", "1")
    _labelled(out, "YFACTOR", _decimal(1, exponent))
    if y:
        _labelled(out, "FIRSTX", _fixed(x[0], 4))
        _labelled(out, "LASTX", _fixed(x[-1], 4))
        _labelled(out, "MINX", _fixed(min(x), 4))
        _labelled(out, "MAXX", _fixed(max(x), 4))
        _labelled(out, "FIRSTY", _decimal(n[0], exponent))
        _labelled(out, "MINY", _decimal(min(n), exponent))
        _labelled(out, "MAXY", _decimal(max(n), exponent))
    _labelled(out, "NPOINTS", str(len(y)))
    if evenly_spaced(x):
        _labelled(out, "DELTAX", _significant((x[-1] - x[0]) / (len(x) - 1), 10))
        out.append("##XYDATA=(X++(Y..Y))")
        i = 0
        while i < len(y):
            line = _fixed(x[i], 4)
            while i < len(y):
                value = f" {n[i]}"
                if len(line) + len(value) > JCAMP_LINE_LIMIT:
                    break
                line += value
                i += 1
            out.append(line)
    else:
        out.append("##PEAK TABLE=(XY..XY)")
        out += [f"{_fixed(a, 4)}, {b}" for a, b in zip(x, n)]
    out.append("##END=")
    return "\n".join(out) + "\n"


# ----------------------------------------------------------------- files

def write_atomically(path: Union[str, os.PathLike], text: str) -> None:
    """Writes ``text`` to ``path`` whole or not at all (temporary file in the
    same folder, flushed to disk, then renamed over the target)."""
    target = os.fspath(path)
    folder = os.path.dirname(os.path.abspath(target))
    handle, temporary = tempfile.mkstemp(dir=folder, prefix=".", suffix=".tmp")
    try:
        with os.fdopen(handle, "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        mode = 0o666 & ~_umask()
        os.chmod(temporary, mode)
        os.replace(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _measurement(data: Any) -> Measurement:
    if isinstance(data, Measurement):
        return data
    to_measurement = getattr(data, "measurement", None)
    if callable(to_measurement):
        return to_measurement()
    raise TypeError(f"expected a Measurement or a Spectrum, not {type(data).__name__}")


def write_csv(path: Union[str, os.PathLike], data: Any) -> Tuple[str, str]:
    """Writes the CSV file and its metadata file (``path + ".json"``).

    ``numpy.genfromtxt(path, delimiter=",", names=True)`` and
    ``pandas.read_csv(path)`` read the CSV with no options.  Returns both paths.
    """
    m = _measurement(data)
    metadata = csv_metadata_path(path)
    write_atomically(path, csv_text(m))
    write_atomically(metadata, json_text(csv_metadata(m)))
    return os.fspath(path), metadata


def write_jcamp(path: Union[str, os.PathLike], data: Any, owner: Optional[str] = None) -> None:
    """Writes a JCAMP-DX file; ``owner`` fills ##OWNER= (default: the login name)."""
    write_atomically(path, jcamp_text(_measurement(data), owner))


def write_json(path: Union[str, os.PathLike], data: Any) -> None:
    """Writes the JSON document of the measurement (as the tool's ``--json``)."""
    write_atomically(path, json_text(to_json(_measurement(data))))
