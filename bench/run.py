#!/usr/bin/env python3
"""Runs the Prismora SDK benchmarks and prints the figures and ratios.

Usage: bench/run.py [--build-dir DIR] [--full] [--save DIR] [--filter REGEX]

Builds nothing: configure with -DPRISMORA_BUILD_BENCH=ON and build the
targets prismora_bench and prismora_bench_nolog first (see bench/README.md).
The default run takes about 90 seconds; --full adds the real-time discovery,
calibration and collection runs of every model (about a minute more).
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODELS = ["pid6", "pid9", "pid10", "pid13", "pid15", "pid17", "pid26",
          "USB2000", "HR4000", "USB650", "USB4000", "USB325"]
SUFFIX = re.compile(r"/(min_time|iterations|repeats|manual_time|real_time|threads)(:[\w.]+)?")
TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def find_binary(build_dir, name, required=True):
    candidates = [build_dir] if build_dir else [
        os.path.join(ROOT, d) for d in ("build-bench", "build", "build-release")]
    for d in candidates:
        path = os.path.join(d, "bench", name)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    if not required:
        return None
    sys.exit(f"{name} not found under {', '.join(candidates)}: build it first "
             "(cmake -DPRISMORA_BUILD_BENCH=ON, target {name})")


def run(binary, args, save_dir, label):
    out = os.path.join(save_dir, f"{label}.json")
    cmd = [binary, f"--benchmark_out={out}", "--benchmark_out_format=json"] + args
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if "Failed to match any benchmarks" in done.stdout + done.stderr:
        # A filter that selects nothing in this binary (the no-log binary
        # holds only the log and export benchmarks): no results from it.
        return {}, {}
    if done.returncode != 0:
        sys.stderr.write(done.stderr)
        sys.exit(f"{os.path.basename(binary)} failed ({done.returncode})")
    try:
        with open(out) as f:
            data = json.load(f)
    except (OSError, ValueError):
        sys.exit(f"{os.path.basename(binary)} wrote no readable report to {out}")
    results = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = SUFFIX.sub("", b.get("run_name", b["name"]))
        b["time_ns"] = b.get("real_time", 0.0) * TO_NS.get(b.get("time_unit", "ns"), 1.0)
        results[name] = b
    return data.get("context", {}), results


def machine():
    model = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    load = os.getloadavg() if hasattr(os, "getloadavg") else (0, 0, 0)
    return model, os.cpu_count(), load


def table(title, header, rows):
    print(f"\n{title}")
    widths = [max(len(str(x)) for x in col) for col in zip(header, *rows)] if rows else []
    if not rows:
        print("  (no results)")
        return
    fmt = "  " + "  ".join(f"{{:>{w}}}" for w in widths)
    print(fmt.format(*header))
    for r in rows:
        print(fmt.format(*r))


def f(x, digits=2):
    if x is None:
        return "-"
    if isinstance(x, str):
        return x
    return f"{x:.{digits}f}"


def get(results, name, key=None):
    b = results.get(name)
    if b is None or b.get("error_occurred"):
        return None
    return b["time_ns"] if key is None else b.get(key)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir", help="build directory holding bench/prismora_bench")
    ap.add_argument("--full", action="store_true", help="real-time runs of every model")
    ap.add_argument("--save", help="keep the JSON reports in this directory")
    ap.add_argument("--filter", help="only benchmarks matching this regular expression")
    args = ap.parse_args()

    bench = find_binary(args.build_dir, "prismora_bench")
    nolog = find_binary(args.build_dir, "prismora_bench_nolog")
    save_dir = args.save or tempfile.mkdtemp(prefix="prismora-bench-")
    os.makedirs(save_dir, exist_ok=True)
    extra = (["--full"] if args.full else []) + (
        [f"--benchmark_filter={args.filter}"] if args.filter else [])

    cpu, nproc, load = machine()
    print(f"Machine: {cpu}, {nproc} processors, load average {load[0]:.2f} at start")
    started = time.monotonic()
    _, r = run(bench, extra, save_dir, "prismora_bench")
    _, n = run(nolog, [f"--benchmark_filter={args.filter}"] if args.filter else [],
               save_dir, "prismora_bench_nolog")
    # The cost of writing one spectrum message, beside the library's own
    # cost per spectrum of this run (publish/encode needs no broker).
    publish = find_binary(args.build_dir, "prismora_publish_bench", required=False)
    e = {}
    if publish and (not args.filter or re.search(args.filter, "publish/encode")):
        _, e = run(publish, ["--benchmark_filter=publish/encode", "--benchmark_min_time=1"], save_dir,
                   "prismora_publish_bench")
    elapsed = time.monotonic() - started

    # --- CPU cost per spectrum ---------------------------------------------------
    rows = []
    for m in MODELS:
        if f"proc/decode/{m}" not in r:
            continue
        raw = get(r, f"proc/decode/{m}", "raw_pixels") or 1
        px = get(r, f"proc/decode/{m}", "pixels") or 1
        copy = get(r, f"proc/copy/{m}") or 0.0

        def per(name, count, minus=0.0):
            t = get(r, name)
            return None if t is None else max(t - minus, 0.0) / count

        read = get(r, f"proc/read_spectra/{m}")
        avg = get(r, f"proc/read_spectra_avg4_box3/{m}")
        export = get(r, f"proc/get_spectra_export/{m}")
        rows.append([
            m, int(raw), int(px),
            f(per(f"proc/decode/{m}", raw)),
            f(per(f"proc/hot_pixels/{m}", raw)),
            f(per(f"proc/dark/{m}", raw, copy)),
            f(per(f"proc/rebin/{m}", raw, copy)),
            f(per(f"proc/boxcar/{m}", px)),
            f(per(f"proc/calibrate/{m}", px, copy * px / raw)),
            f(None if read is None else read / 1e3, 1),
            f(None if read is None else read / px),
            f(get(r, f"proc/read_spectra/{m}", "allocs"), 0),
            f(None if avg is None else avg / 1e3, 1),
            f(get(r, f"proc/read_spectra_avg4_box3/{m}", "allocs"), 0),
            f(None if export is None else export / 1e3, 1),
        ])
    table("CPU cost per spectrum (library work only, transport excluded; steps in ns per pixel)",
          ["model", "N", "M", "decode", "hot px", "dark", "rebin", "boxcar3", "absorb",
           "read us", "ns/px", "allocs", "avg4+box us", "allocs", "export us"], rows)

    # --- message encoding against the library's work ---------------------------------
    rows = []
    encode_ratios = []
    for pixels, m in ((1579, "pid9"), (3648, "USB4000")):
        json_ns = get(e, f"publish/encode/pixels:{pixels}/binary:0")
        binary_ns = get(e, f"publish/encode/pixels:{pixels}/binary:1")
        read = get(r, f"proc/read_spectra/{m}")
        avg = get(r, f"proc/read_spectra_avg4_box3/{m}")
        if json_ns is None:
            continue
        if avg:
            encode_ratios.append(json_ns / avg)
        rows.append([pixels, m, f(json_ns / 1e3, 1), f(None if binary_ns is None else binary_ns / 1e3, 1),
                     f(None if read is None else read / 1e3, 1), f(None if avg is None else avg / 1e3, 1),
                     f(None if not avg else json_ns / avg), f(None if not read else json_ns / read)])
    table("Writing one spectrum message (raw counts, 6 scans) against the library's CPU per spectrum (us)",
          ["pixels", "library model", "JSON", "binary", "read", "avg4+box", "JSON / avg4+box",
           "JSON / read"], rows)

    # --- throughput -----------------------------------------------------------------
    ratios = []
    rows = []
    for name in sorted(k for k in r if k.startswith("throughput/get_spectra")):
        b = r[name]
        if b.get("error_occurred"):
            rows.append([name.split("/", 1)[1], "error", "", "", "", "", "", ""])
            continue
        ratios.append(b["ratio"])
        rows.append([name.split("/", 1)[1], f(b["integration_ms"], 1), f(b["transfer_ms"], 3),
                     int(b["scans"]), f(b["limit_period_ms"], 3), f(b["period_ms"], 3),
                     f(b["ratio"], 4), f(b.get("library_us"), 1)])
    table("Spec_GetSpectra back to back, real time (ratio = limit period / measured period)",
          ["run", "T ms", "transfer ms", "scans", "limit ms", "measured ms", "ratio",
           "host us/call"], rows)

    rows = []
    for name in sorted(k for k in r if k.startswith("throughput/collection/")):
        b = r[name]
        if b.get("error_occurred"):
            rows.append([name.split("/")[-1], "error", "", "", "", "", "", ""])
            continue
        ratios.append(b["ratio"])
        rows.append([name.split("/")[-1], f(b["integration_ms"], 1), f(b["transfer_ms"], 3),
                     int(b["scans"]), f(b["limit_period_ms"], 2), f(b["period_ms"], 2),
                     f(b["ratio"], 4), int(b["records"])])
    table("Collection thread, real time (limit includes its 100 ms pause per step)",
          ["model", "T ms", "transfer ms", "scans", "limit ms", "measured ms", "ratio",
           "records"], rows)

    rows = []
    shares = []
    for name in sorted(k for k in r if k.startswith("throughput/collection_beside_reader/")):
        b = r[name]
        if b.get("error_occurred"):
            rows.append([name.split("/", 2)[2], "error", "", "", "", ""])
            continue
        rows.append([name.split("/", 2)[2], int(b["scans"]), f(b["records_per_s_alone"], 2),
                     f(b["records_per_s_beside_reader"], 2), f(b["share"], 2),
                     f(b["reader_calls_per_s"], 1)])
        shares.append(b["share"])
    table("Collection thread beside a back-to-back Spec_GetSpectra reader, real time",
          ["model", "scans", "records/s alone", "records/s beside reader", "share",
           "reader calls/s"], rows)

    # --- store -------------------------------------------------------------------------
    rows = []
    p999 = []
    waits = 0
    for name in sorted(k for k in r if k.startswith("store/read_latency/")):
        b = r[name]
        if b.get("error_occurred"):
            rows.append([name.split("/", 2)[2], "error"] + [""] * 10)
            continue
        p999.append(b["p999_ns"])
        waits += int(b["reader_waits"])
        rows.append([name.split("/", 2)[2], int(b["values"]), f"{b['reads'] / 1e6:.2f}M",
                     f(b["p50_ns"] / 1e3, 2), f(b["p99_ns"] / 1e3, 2), f(b["p999_ns"] / 1e3, 2),
                     f(b["max_ns"] / 1e3, 0), int(b["over_100us"]), int(b["reader_waits"]),
                     int(b["reader_preempted"]), int(b["records"]),
                     f(b["hammer_calls_per_s"], 1)])
    table("SpecHL_GetCalibratedSpectraFromStore with collection running (microseconds)",
          ["run", "values", "reads", "p50", "p99", "p99.9", "max", ">100us", "waits",
           "preempted", "records", "other calls/s"], rows)

    rows = []
    seen_ratios = []
    for name in sorted(k for k in r if k.startswith("store/seen/")):
        b = r[name]
        label = name.split("/", 2)[2]
        if b.get("error_occurred"):
            rows.append([label, "error", "", "", "", ""])
            continue
        # The goal is for a reader as the tool has one: waiting, and with one
        # scan from a thread that asked for short time slices.
        if label.endswith("/wait") or label.endswith("_prompt"):
            seen_ratios.append(b["seen_ratio"])
        rows.append([label, int(b["stored"]), int(b["seen"]), f(b["seen_ratio"], 4),
                     f(b["records_per_s"], 1), int(b["wait_timeouts"]), f(b.get("period_ms")),
                     f(b.get("longest_gap_ms")), f(b.get("load1"), 1)])
    table("Records a store reader sees at time scale 0.01 (polling every 10 ms, or waiting)",
          ["run", "stored", "seen", "seen/stored", "records/s", "wait time-outs", "period ms",
           "longest gap ms", "load"], rows)

    # --- discovery and calibration -----------------------------------------------------------
    rows = []
    for kind in ("discovery", "one_step"):
        for m in MODELS:
            b = r.get(f"calibration/{kind}/{m}")
            if b is None:
                continue
            if b.get("error_occurred"):
                rows.append([kind, m, "error"] + [""] * 5)
                continue
            rows.append([kind, m, f(b["wall_ms"], 1), int(b["pauses"]), f(b["pause_ms"], 1),
                         f(b["device_ms"], 1), f(b["library_ms"], 3),
                         f(100.0 * b["library_share"], 3)])
    table("Discovery and one-step calibration, real time (ms)",
          ["call", "model", "total", "pauses", "pause ms", "device ms", "library ms",
           "library %"], rows)

    # --- log ---------------------------------------------------------------------------------
    tid = get(r, "log/thread_id")
    rows = []
    for name, label in [("log/write_text", "SpecLogWrite (text)"),
                        ("log/format_thread_line", "SpecLogf lock line"),
                        ("log/format_int_line", "SpecLogf %d line"),
                        ("log/format_double_line", "SpecLogf %f line"),
                        ("log/write_text_2threads", "SpecLogWrite, 2 threads"),
                        ("log/thread_id", "thread id for a lock line")]:
        rows.append([label, f(get(r, name), 0)])
    table("Log line cost (ns, standard output to /dev/null)", ["line", "ns"], rows)

    rows = []
    for name in sorted(k for k in r if k.startswith("export/")):
        t_log = get(r, name)
        t_nolog = get(n, name)
        lines = get(r, name, "log_lines")
        if t_log is None or t_nolog is None:
            continue
        share = 1.0 - t_nolog / t_log
        with_ids = min(1.0, (t_log - t_nolog + 2 * (tid or 0.0)) / t_log)
        rows.append([name.split("/", 1)[1], int(lines or 0), f(t_log / 1e3, 2),
                     f(t_nolog / 1e3, 2), f(100 * share, 1), f(100 * with_ids, 1)])
    table("Share of the log in an export call (fast time scale, transport excluded)",
          ["export", "lines", "us", "us no log", "log %", "log+ids %"], rows)

    # --- goals -------------------------------------------------------------------------------
    print("\nGoals")
    if ratios:
        print(f"  throughput ratio >= 0.99: min {min(ratios):.4f}  "
              f"{'met' if min(ratios) >= 0.99 else 'NOT MET'}")
    if shares:
        print(f"  collection beside a back-to-back reader keeps >= 0.5 of its rate: "
              f"min {min(shares):.2f}  {'met' if min(shares) >= 0.5 else 'NOT MET'}")
    if p999:
        print(f"  store read p99.9 well under 100 us: worst {max(p999) / 1e3:.2f} us  "
              f"{'met' if max(p999) < 100e3 else 'NOT MET'}")
        print(f"  readers never wait: {waits} voluntary waits of the reader thread  "
              f"{'met' if waits == 0 else 'NOT MET'}")
    if seen_ratios:
        print(f"  a waiting store reader sees >= 0.999 of the records stored: "
              f"min {min(seen_ratios):.4f}  {'met' if min(seen_ratios) >= 0.999 else 'NOT MET'}")
    if encode_ratios:
        print(f"  JSON encoding no dearer than the library's averaged acquisition: "
              f"max {max(encode_ratios):.2f}  {'met' if max(encode_ratios) <= 1.0 else 'NOT MET'}")
    _, _, load_end = machine()
    print(f"\nLoad average {load_end[0]:.2f} at the end")
    print(f"\nRun time {elapsed:.0f} s; JSON reports in {save_dir}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
