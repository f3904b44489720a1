"""CSV (with its metadata file), JCAMP-DX and JSON files of a measurement:
readable by the usual readers, whole or not at all."""

import json
import os
import re
import shutil
import subprocess

import numpy as np
import pytest

import prismora
from prismora import writers


def measured(open_spec, ids, quantity="counts", sample=None):
    spec = open_spec(ids, sample=sample)
    if quantity != "counts":
        spec.calibrate()
    return spec.measurement(quantity)


@pytest.mark.parametrize("ids, quantity, column", [
    ("1c6b:0009", "counts", "counts"),
    ("2457:1014", "counts", "counts"),
    ("1c6b:0009", "absorbance", "absorbance"),
    ("1c6b:0009", "transmittance", "transmittance_percent"),
])
def test_csv_reads_with_no_options_and_keeps_its_metadata_beside_it(tmp_path, open_spec, ids,
                                                                    quantity, column):
    m = measured(open_spec, ids, quantity, sample=(520, 40, 1.0))
    path = tmp_path / "spectrum.csv"
    assert prismora.write_csv(path, m) == (str(path), str(path) + ".json")
    table = np.genfromtxt(path, delimiter=",", names=True)
    assert table.dtype.names == ("wavelength_nm", column)
    assert len(table) == len(m.values) > 100
    assert np.allclose(table["wavelength_nm"], m.wavelengths, atol=5e-4)
    assert np.allclose(table[column], m.values, rtol=1e-6, atol=1e-9)
    pandas = pytest.importorskip("pandas")
    frame = pandas.read_csv(path)
    assert list(frame.columns) == ["wavelength_nm", column]
    assert all(kind.kind == "f" for kind in frame.dtypes)
    metadata = json.loads((tmp_path / "spectrum.csv.json").read_text())
    assert metadata["columns"] == ["wavelength_nm", column]
    assert metadata["points"] == len(m.values) and metadata["mode"] == writers.JSON_MODES[quantity]
    assert metadata["instrument"]["serial"] == m.serial
    # Judged on the raw counts for every quantity, as the tool does.
    assert metadata["saturated"] is False and metadata["full_scale_counts"] == m.full_scale > 0
    assert "values" not in metadata


def _label(lines, label):
    return next(line for line in lines if line.startswith(f"##{label}="))[len(label) + 3:]


def _integer(field):
    assert re.fullmatch(r"-?\d+", field), field  # no point, no exponent
    return int(field)


@pytest.mark.parametrize("ids, data", [("2457:1014", "##XYDATA=(X++(Y..Y))"),
                                       ("2457:1024", "##XYDATA=(X++(Y..Y))"),
                                       ("1c6b:0009", "##PEAK TABLE=(XY..XY)"),
                                       ("2457:1022", "##PEAK TABLE=(XY..XY)")])
def test_jcamp_has_an_owner_short_lines_and_the_form_of_its_grid(tmp_path, open_spec, ids, data):
    m = measured(open_spec, ids)
    path = tmp_path / "spectrum.jdx"
    prismora.write_jcamp(path, m, owner="Lab 3, Dr. A. Example")
    lines = path.read_text().splitlines()
    assert max(len(line) for line in lines) <= 80
    assert "##OWNER=Lab 3, Dr. A. Example" in lines
    assert data in lines and lines[-1] == "##END="
    assert "##XYPOINTS=(XY..XY)" not in lines
    assert re.fullmatch(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \+0000", _label(lines, "LONGDATE"))
    # The values: integers times YFACTOR, the largest with nine digits.
    yfactor = float(_label(lines, "YFACTOR"))
    assert 1e8 <= max(abs(m.values)) / yfactor <= 1e9
    start = lines.index(data) + 1
    rows = [line.replace(",", " ").split() for line in lines[start:-1]]
    if data.startswith("##XYDATA"):
        step = float(_label(lines, "DELTAX"))
        x0 = float(rows[0][0])
        y = [_integer(v) * yfactor for row in rows for v in row[1:]]
        x = x0 + step * np.arange(len(y))
        first = 0
        for row in rows:  # each line starts at the wavelength of its first value
            assert float(row[0]) == pytest.approx(x[first], abs=1e-4)
            first += len(row) - 1
    else:
        x = [float(row[0]) for row in rows]
        y = [_integer(row[1]) * yfactor for row in rows]
    assert np.allclose(x, m.wavelengths, atol=5e-5 + 1e-9)
    assert np.allclose(y, m.values, rtol=0, atol=yfactor / 2 * (1 + 1e-9))
    assert writers.default_owner()  # the default owner is never empty


READER = os.path.join(os.environ.get("PRISMORA_SOURCE_DIR", ""), "tools", "tests", "js")
# The reader runs without the sanitizer runtime that a sanitized build
# preloads into this interpreter (node is not built for it).
_READER_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def _csv_half_unit(value):
    """Half a unit in the last of the 7 significant digits the CSV writes."""
    return 0.0 if value == 0 else 0.5 * 10.0 ** (np.floor(np.log10(abs(value))) - 6)


@pytest.mark.skipif(not shutil.which("node"), reason="node is not installed")
@pytest.mark.parametrize("ids, table", [("2457:1014", "XYDATA"), ("1c6b:0009", "PEAK TABLE"),
                                        ("2457:1022", "PEAK TABLE")])
def test_jcampconverter_reads_every_file_as_written(tmp_path, open_spec, ids, table):
    """The files of every quantity, read by jcampconverter exactly as they
    are, hold NPOINTS points equal to the CSV's within both files'
    precision; calibrated baselines give negative values and values below
    1e-4."""
    assert os.path.isdir(os.path.join(READER, "node_modules", "jcampconverter")), \
        "jcampconverter is not installed: npm ci --prefix tools/tests/js (scripts/install-deps.sh)"
    spec = open_spec(ids, sample=(600, 40, 0.8))
    spec.calibrate()
    seen = {"negative": False, "tiny": False}
    for quantity in ("counts", "dark counts", "absorbance", "transmittance",
                     "relative intensity"):
        m = spec.measurement(quantity)
        jdx, csv = tmp_path / f"{quantity}.jdx", tmp_path / f"{quantity}.csv"
        prismora.write_jcamp(jdx, m, owner="Lab 4")
        prismora.write_csv(csv, m)
        out = subprocess.run(["node", os.path.join(READER, "read_jcamp.mjs"), str(jdx)],
                             capture_output=True, text=True, timeout=60, check=True,
                             env=_READER_ENV).stdout
        read = json.loads(out)
        assert read["table"] == table and read["owner"] == "Lab 4", quantity
        assert " ".join(read["title"].split()) == f"{m.model} {quantity} spectrum"
        rows = np.genfromtxt(csv, delimiter=",", skip_header=1, ndmin=2)
        percent = 100.0 if quantity == "transmittance" else 1.0
        yfactor = float(read["info"]["YFACTOR"])
        assert int(read["info"]["NPOINTS"]) == len(rows) == len(read["x"]) == len(read["y"])
        for (x, y), rx, ry in zip(rows, read["x"], read["y"]):
            assert abs(rx - x) <= 5.5e-4 + 1e-9, (quantity, x, rx)
            assert abs(ry * percent - y) <= (yfactor / 2 + 1e-12) * percent + _csv_half_unit(y), \
                (quantity, x, y, ry)
            seen["negative"] |= y < 0
            seen["tiny"] |= 0 < abs(y) < 1e-4
    assert seen == {"negative": True, "tiny": True}


@pytest.mark.skipif(not shutil.which("node"), reason="node is not installed")
def test_dollar_pairs_in_jcamp_values_are_no_comment(tmp_path):
    """"$$" starts a comment to the end of the line: a space goes between
    every two dollar signs, so a reader that drops comments reads it all."""
    prismora.simulate("2457:1014", serial="AB$$CD")
    with prismora.Spectrometer.first() as spec:
        m = spec.measurement("counts")
    path = tmp_path / "spectrum.jdx"
    prismora.write_jcamp(path, m, owner="Lab $$ 4 $$$ end $")
    assert "$$" not in path.read_text()
    out = subprocess.run(["node", os.path.join(READER, "read_jcamp.mjs"), str(path)],
                         capture_output=True, text=True, timeout=60, check=True,
                         env=_READER_ENV).stdout
    read = json.loads(out)
    assert read["owner"] == "Lab $ $ 4 $ $ $ end $"
    assert read["info"]["SPECTROMETER/DATASYSTEM"].endswith(", serial AB$ $CD, firmware 1.30")
    assert len(read["y"]) == len(m.values) == 651


def test_json_is_the_whole_measurement(tmp_path, open_spec):
    m = measured(open_spec, "2457:1022")
    path = tmp_path / "spectrum.json"
    prismora.write_json(path, m)
    document = json.loads(path.read_text())
    again = prismora.Measurement.from_json(document)
    assert np.array_equal(again.wavelengths, m.wavelengths)
    assert np.array_equal(again.values, m.values)
    assert (again.model, again.usb_model, again.serial) == (m.model, "Ocean Optics USB4000",
                                                            m.serial)
    assert document["full_scale_counts"] == 65535 and document["saturated"] is False
    assert writers.json_text(writers.to_json(again)) == path.read_text()


def test_a_band_only_where_it_stands_out_of_the_noise():
    wl = np.linspace(400.0, 800.0, 1500)
    noise = np.random.default_rng(7).normal(0.0, 3.0, wl.size)
    band = 200.0 * np.exp(-0.5 * ((wl - 600.0) / 15.0) ** 2)
    cases = [("counts", band + noise, True), ("counts", noise, False),
             ("dark counts", band + noise, False), ("absorbance", noise / 1000.0, False),
             ("transmittance", 100.0 - band / 10.0 + noise / 10.0, True)]
    for quantity, values, expected in cases:
        m = prismora.Measurement(quantity, wl, values)
        assert (m.band() is not None) == expected, quantity
        assert (writers.to_json(m)["peak"] is not None) == expected, quantity
    assert abs(writers.pixel_noise(noise) - 3.0) < 0.3


def test_a_failed_write_leaves_the_earlier_file_and_no_temporary(tmp_path, open_spec,
                                                                 monkeypatch):
    m = measured(open_spec, "1c6b:0009")
    path = tmp_path / "spectrum.jdx"
    path.write_text("an earlier good file\n")

    def disk_full(fd):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "fsync", disk_full)
    with pytest.raises(OSError, match="No space left"):
        prismora.write_jcamp(path, m)
    assert path.read_text() == "an earlier good file\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["spectrum.jdx"]
    monkeypatch.undo()
    prismora.write_jcamp(path, m)
    assert path.read_text().startswith("##TITLE=")
    assert oct(path.stat().st_mode & 0o777) == oct(0o666 & ~_umask())


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_measurement_refuses_what_it_cannot_write(open_spec):
    spec = open_spec()
    with pytest.raises(ValueError, match="quantity"):
        spec.measurement("brightness")
    with pytest.raises(ValueError, match="quantity"):
        prismora.Measurement("brightness", [1.0], [2.0])
    with pytest.raises(prismora.NotCalibratedError):
        spec.measurement("absorbance")
    with pytest.raises(TypeError):
        prismora.write_csv("unused.csv", [1, 2, 3])


NUMBER = re.compile(r"-?\d+(\.\d+)?([eE][-+]?\d+)?")

TOOL_RUNS = [
    (["spectrum", "--simulate", "2457:1014"], "XYDATA"),
    (["spectrum", "--simulate", "1c6b:0009", "--scans", "2"], "PEAK TABLE"),
    (["absorbance", "--simulate", "1c6b:0009", "--sample", "520,40,1.0", "-y"], "PEAK TABLE"),
    (["absorbance", "--simulate", "2457:1014", "--sample", "550,40,0.8", "-y"], "XYDATA"),
    (["transmittance", "--simulate", "2457:1024", "--sample", "450,30,0.8", "-y"], "XYDATA"),
    (["spectrum", "--simulate", "2457:1022", "--dark"], "PEAK TABLE"),
]


@pytest.mark.skipif("PRISMORA_CLI" not in os.environ, reason="needs the prismora tool")
@pytest.mark.parametrize("arguments, grid", TOOL_RUNS)
def test_the_files_are_the_tools_for_the_same_measurement(tmp_path, arguments, grid):
    tool = tmp_path / "tool"
    tool.mkdir()
    env = dict(os.environ, PRISMORA_SIM_TIME_SCALE="0.01")
    env.pop("PRISMORA_SIMULATE", None)
    result = subprocess.run(
        [os.environ["PRISMORA_CLI"], *arguments, "--json", "--csv", str(tool / "m.csv"),
         "--jcamp", str(tool / "m.jdx"), "--owner", "Lab 3, Dr. A. Example"],
        env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    m = prismora.Measurement.from_json(result.stdout)
    ours = tmp_path / "python"
    ours.mkdir()
    prismora.write_csv(ours / "m.csv", m)
    prismora.write_jcamp(ours / "m.jdx", m, owner="Lab 3, Dr. A. Example")
    prismora.write_json(ours / "m.json", m)
    for name in ("m.csv", "m.jdx"):
        assert (ours / name).read_bytes() == (tool / name).read_bytes(), name
    assert f"##{grid}=" in (ours / "m.jdx").read_text()
    # JSON: the same document in the same layout.  A number may end in
    # another last digit (the tool's JSON library does not always pick the
    # nearest of the shortest texts); both read back as the same double.
    for ours_text, tool_text in (((ours / "m.json").read_text(), result.stdout),
                                 ((ours / "m.csv.json").read_text(),
                                  (tool / "m.csv.json").read_text())):
        assert json.loads(ours_text) == json.loads(tool_text)
        assert NUMBER.sub("#", ours_text) == NUMBER.sub("#", tool_text)


@pytest.mark.parametrize("ids, model, library", [
    ("2457:1012", "Ocean Optics HR4000", "Ocean Optics USB4000"),
    ("2457:1014", "Ocean Optics USB650", "Marrowfin"),
    ("1c6b:0009", "Prismora Plus", "Olvanth Prismora Plus"),
])
def test_every_file_names_the_model_by_its_usb_ids(tmp_path, open_spec, ids, model, library):
    spec = open_spec(ids)
    assert (spec.model, spec.display_name) == (model, library)
    assert model in repr(spec)
    m = spec.measurement()
    prismora.write_jcamp(tmp_path / "s.jdx", m)
    prismora.write_csv(tmp_path / "s.csv", m)
    prismora.write_json(tmp_path / "s.json", m)
    lines = (tmp_path / "s.jdx").read_text().splitlines()
    assert lines[0] == f"##TITLE={model} counts spectrum"
    assert _label(lines, "SPECTROMETER/DATA SYSTEM").startswith(f"{model}, serial ")
    for name in ("s.json", "s.csv.json"):
        instrument = json.loads((tmp_path / name).read_text())["instrument"]
        assert (instrument["model"], instrument["display_name"]) == (model, library)
    spec.close()  # list_devices() opens each instrument itself
    device = next(d for d in prismora.list_devices() if d.usb_id == ids)
    assert (device.model, device.display_name) == (model, library)
    assert str(device).startswith(f"{ids}  {model}  serial ")
