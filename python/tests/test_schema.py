"""Every JSON document the front-ends write, validated against the one schema
(docs/schema/prismora.schema.json): the CLI's --json output and CSV
metadata, the Python writers, serve's API and event stream, the MQTT
messages from a real broker."""

import json
import os
import pathlib
import re
import socket
import subprocess
import threading
import time
import urllib.error
import urllib.request

import pytest

import prismora
from prismora import writers

jsonschema = pytest.importorskip("jsonschema")

SOURCE = pathlib.Path(os.environ.get("PRISMORA_SOURCE_DIR",
                                     pathlib.Path(__file__).resolve().parents[2]))
SCHEMA = json.loads((SOURCE / "docs" / "schema" / "prismora.schema.json").read_text())
PATIENCE = 120.0


def validator(kind):
    """A validator of one kind of document (a definition of the schema)."""
    sub = {"$schema": SCHEMA["$schema"], "$defs": SCHEMA["$defs"], "$ref": f"#/$defs/{kind}"}
    return jsonschema.Draft202012Validator(sub)


def check(kind, document, where):
    errors = sorted(validator(kind).iter_errors(document), key=lambda e: list(e.path))
    assert not errors, f"{where}: " + "; ".join(
        f"{'/'.join(map(str, e.path))}: {e.message}" for e in errors[:5])


def test_the_schema_is_a_valid_draft_2020_12_schema():
    jsonschema.Draft202012Validator.check_schema(SCHEMA)


# The names documents had before they were one: each must be refused, or the
# schema would let the old spelling back in.
OLD_SPELLINGS = [
    ("wavelength_nm", "wavelengths"),
    ("integration_time_ms", "integration_time_us"),
    ("utc", "timestamp"),
]


@pytest.mark.parametrize("old, new", OLD_SPELLINGS)
def test_a_spectrum_with_an_old_field_name_is_refused(old, new):
    good = writers.to_json(writers.Measurement(
        quantity="absorbance", wavelengths=[500.0, 501.0], values=[0.1, 0.2],
        model="Prismora Plus", display_name="Olvanth Prismora Plus", serial="S", firmware="1",
        integration_time_us=63000, scans_to_average=1, boxcar_width=0))
    check("spectrum", good, "the Python writer")
    bad = dict(good)
    bad[old] = bad.pop(new)
    assert list(validator("spectrum").iter_errors(bad)), f"{old} instead of {new} passed"


@pytest.mark.parametrize("field, old", [
    ("mode", "counts"), ("mode", "relative intensity"), ("timestamp", "2023-11-14T22:13:20Z"),
    ("integration_time_us", 0.063),  # seconds or a fraction of a millisecond
])
def test_a_spectrum_with_an_old_value_is_refused(field, old):
    good = writers.to_json(writers.Measurement(quantity="counts", wavelengths=[1.0], values=[2.0],
                                               integration_time_us=63000, scans_to_average=1))
    check("spectrum", good, "the Python writer")
    assert list(validator("spectrum").iter_errors(dict(good, **{field: old}))), (field, old)


# ---------------------------------------------------------------- the CLI

def tool(*arguments, env=None, timeout=PATIENCE):
    cli = os.environ.get("PRISMORA_CLI")
    if not cli:
        pytest.skip("the tool is not built")
    environment = dict(os.environ, PRISMORA_SIM_TIME_SCALE="0.01")
    environment.pop("PRISMORA_SIMULATE", None)
    environment.update(env or {})
    return subprocess.run([cli, *arguments], env=environment, capture_output=True, text=True,
                          timeout=timeout)


CLI_RUNS = [
    # arguments, kind of the printed document, CSV metadata written (FILE)
    (["list", "--json", "--simulate", "1c6b:0009,2457:1022"], "instrument_list", None),
    (["info", "--json", "--simulate", "2457:1014"], "identity", None),
    (["info", "--json", "--simulate", "1c6b:000d"], "identity", None),
    (["spectrum", "--json", "--simulate", "1c6b:0009", "--scans", "2"], "spectrum", "csv"),
    (["spectrum", "--json", "--simulate", "2457:1022", "--dark"], "spectrum", "csv"),
    (["absorbance", "--json", "-y", "--simulate", "1c6b:0009", "--sample", "520,40,1.0"],
     "spectrum", "csv"),
    (["transmittance", "--json", "-y", "--simulate", "2457:1024", "--sample", "450,30,0.8"],
     "spectrum", "csv"),
    (["watch", "--simulate", "2457:1014", "--count", "3"], None, "watch"),
]


@pytest.mark.parametrize("arguments, kind, files", CLI_RUNS)
def test_the_tools_documents(tmp_path, arguments, kind, files):
    extra = []
    if files == "csv":
        extra = ["--csv", str(tmp_path / "m.csv")]
    elif files == "watch":
        extra = ["--csv", str(tmp_path / "m.csv"), "--jsonl", str(tmp_path / "m.jsonl")]
    result = tool(*arguments, *extra)
    assert result.returncode == 0, result.stderr
    if kind:
        check(kind, json.loads(result.stdout), " ".join(arguments))
    if files:
        check("csv_metadata", json.loads((tmp_path / "m.csv.json").read_text()), "m.csv.json")
    if files == "watch":
        lines = (tmp_path / "m.jsonl").read_text().splitlines()
        assert len(lines) == 3
        for line in lines:
            check("spectrum", json.loads(line), "m.jsonl")


# ------------------------------------------------------ the Python writers

@pytest.mark.parametrize("ids, quantity", [
    ("1c6b:0009", "counts"), ("2457:1022", "dark counts"), ("1c6b:0009", "absorbance"),
    ("2457:1014", "transmittance"), ("2457:1014", "relative intensity"),
])
def test_the_python_writers_documents(tmp_path, open_spec, ids, quantity):
    spec = open_spec(ids, sample=(520, 40, 0.8))
    if quantity in ("absorbance", "transmittance", "relative intensity"):
        spec.calibrate()
    m = spec.measurement(quantity)
    prismora.write_json(tmp_path / "m.json", m)
    prismora.write_csv(tmp_path / "m.csv", m)
    document = json.loads((tmp_path / "m.json").read_text())
    check("spectrum", document, "write_json")
    check("csv_metadata", json.loads((tmp_path / "m.csv.json").read_text()), "write_csv")
    # Saturation is judged for every quantity, as the tool does.
    assert isinstance(document["saturated"], bool) and document["full_scale_counts"] > 0


def test_python_and_the_tool_write_the_same_fields(tmp_path):
    result = tool("absorbance", "--json", "-y", "--simulate", "1c6b:0009", "--sample", "520,40,1.0")
    assert result.returncode == 0, result.stderr
    printed = json.loads(result.stdout)
    ours = writers.to_json(prismora.Measurement.from_json(printed))
    assert sorted(ours) == sorted(printed)
    assert {k: ours[k] for k in ("mode", "unit", "integration_time_us", "timestamp", "saturated",
                                 "full_scale_counts")} == \
        {k: printed[k] for k in ("mode", "unit", "integration_time_us", "timestamp", "saturated",
                                 "full_scale_counts")}


# ---------------------------------------------------------------- serve

class Process:
    """A child started for a test, its output gathered on a thread."""

    def __init__(self, arguments, env=None):
        self.lines = []
        self.child = subprocess.Popen(arguments, env=env, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.child.stdout:
            self.lines.append(line)

    def wait_for(self, pattern):
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            for line in list(self.lines):
                found = re.search(pattern, line)
                if found:
                    return found
            if self.child.poll() is not None and not self.reader.is_alive():
                break
            time.sleep(0.02)
        raise AssertionError(f"no {pattern!r} in\n{''.join(self.lines)}")

    def stop(self):
        if self.child.poll() is None:
            self.child.terminate()
        try:
            self.child.wait(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            self.child.kill()
            self.child.wait()
        self.reader.join(timeout=10)
        return "".join(self.lines)


def start_tool(*arguments):
    cli = os.environ.get("PRISMORA_CLI")
    if not cli:
        pytest.skip("the tool is not built")
    env = dict(os.environ)
    env.pop("PRISMORA_SIMULATE", None)
    return Process([cli, *arguments], env=env)


def get(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=PATIENCE) as reply:
        return reply.status, json.loads(reply.read())


def sse_events(port, wanted):
    """The first events of /api/stream until each kind in `wanted` came."""
    events = []
    seen = set()
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/stream", timeout=PATIENCE) as reply:
        kind, data = None, []
        for raw in reply:
            line = raw.decode("utf-8").rstrip("\r\n")
            if line.startswith("event:"):
                kind = line[6:].strip()
            elif line.startswith("data:"):
                data.append(line[5:].lstrip())
            elif not line and data:
                events.append((kind, json.loads("\n".join(data))))
                seen.add(kind)
                kind, data = None, []
                if wanted <= seen:
                    break
    return events


@pytest.mark.parametrize("arguments", [
    ["--simulate", "1c6b:0009"],
    ["--simulate", "2457:1014", "--mode", "absorbance", "--sample", "550,40,0.8"],
])
def test_serves_documents(arguments):
    served = start_tool("serve", *arguments, "--time-scale", "0.01", "--port", "0")
    try:
        port = int(served.wait_for(r"at http://[^ ]*:([0-9]+)/").group(1))
        status, instrument = get(port, "/api/instrument")
        assert status == 200
        check("identity", instrument, "/api/instrument")
        check("status", get(port, "/api/status")[1], "/api/status")
        deadline = time.monotonic() + PATIENCE
        while True:
            try:
                status, spectrum = get(port, "/api/spectrum")
                break
            except urllib.error.HTTPError as error:  # 503 before the first spectrum
                assert error.code == 503 and time.monotonic() < deadline
                time.sleep(0.05)
        check("spectrum", spectrum, "/api/spectrum")
        events = sse_events(port, {"status", "spectrum"})
        for kind, document in events:
            check(kind, document, f"event {kind}")
    finally:
        served.stop()


# ---------------------------------------------------------------- publish

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("payload", ["json", "binary"])
def test_published_messages(tmp_path, payload):
    mqtt = pytest.importorskip("paho.mqtt.client")
    port = free_port()
    (tmp_path / "mosquitto.conf").write_text(
        f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest stderr\n"
        f"user {os.environ.get('USER') or __import__('pwd').getpwuid(os.geteuid()).pw_name}\n")
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    broker = Process(["mosquitto", "-c", str(tmp_path / "mosquitto.conf")], env=env)
    messages = []
    subscribed = threading.Event()
    client = mqtt.Client(mqtt.CallbackAPIVersion.VERSION2) if hasattr(mqtt, "CallbackAPIVersion") \
        else mqtt.Client()
    client.on_connect = lambda c, *rest: c.subscribe("prismora/#", qos=1)
    client.on_subscribe = lambda *rest: subscribed.set()
    client.on_message = lambda c, u, m: messages.append((m.topic, m.payload))
    try:
        deadline = time.monotonic() + PATIENCE
        while True:
            try:
                client.connect("127.0.0.1", port)
                break
            except OSError:
                assert broker.child.poll() is None and time.monotonic() < deadline, broker.stop()
                time.sleep(0.05)
        client.loop_start()
        assert subscribed.wait(PATIENCE)
        published = tool("publish", "--simulate", "1c6b:0009", "--time-scale", "0.01",
                         "--broker", f"mqtt://127.0.0.1:{port}", "--count", "3",
                         "--payload", payload)
        assert published.returncode == 0, published.stderr
        deadline = time.monotonic() + PATIENCE
        while sum(t.endswith("/spectrum") for t, _ in messages) < 3 and time.monotonic() < deadline:
            time.sleep(0.02)
    finally:
        client.loop_stop()
        client.disconnect()
        broker.stop()
    kinds = {"instrument": "identity", "spectrum": "spectrum"}
    seen = set()
    for topic, body in list(messages):
        leaf = topic.rsplit("/", 1)[-1]
        if leaf == "status":
            check("mqtt_status", body.decode("utf-8"), topic)
        elif leaf == "spectrum" and payload == "binary":
            assert body[:4] == b"PRSP", body[:48]  # its own header, not JSON
        else:
            assert leaf in kinds, topic
            check(kinds[leaf], json.loads(body), topic)
        seen.add(leaf)
    assert seen == {"instrument", "status", "spectrum"}, messages
