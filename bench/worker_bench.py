#!/usr/bin/env python3
"""worker/: the latency a worker process adds to a call of the Python package.

Two simulated instruments of one model, one opened in this process, one in a
worker process (python/prismora/_worker.py); the same calls are timed on
each, one after the other (never at the same time), and the medians compared:
    PYTHONPATH=python PRISMORA_LIBRARY=build/libPrismoraSDK.so bench/worker_bench.py
Not a test; prints one table."""

import argparse
import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))

import prismora  # noqa: E402

MODELS = {"Prismora Plus": ("1c6b:0009", "1", "2", "SP_00000001", "SP_00000002"),
          "USB4000": ("2457:1022", "BENCH1", "BENCH2", "BENCH1", "BENCH2")}

CALLS = {
    "integration_time_us": lambda spec: spec.integration_time_us,
    "intensities()": lambda spec: spec.intensities(),
    "spectrum()": lambda spec: spec.spectrum(),
}


def timed(spec, call, count):
    call(spec)  # warm-up
    times = []
    for _ in range(count):
        begun = time.perf_counter()
        call(spec)
        times.append(time.perf_counter() - begun)
    return times


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--scales", default="1,0.01", help="time scales, comma-separated")
    ap.add_argument("--seconds", type=float, default=4.0,
                    help="about how long each call is timed on each instrument")
    args = ap.parse_args()
    load = os.getloadavg()[0]
    print(f"{os.cpu_count()} processors, load average {load:.1f}, "
          f"Python {sys.version.split()[0]}, library {prismora.library_path()}")
    header = ["model", "scale", "call", "n", "here ms", "worker ms", "added µs", "added p90 µs",
              "ratio"]
    rows = []
    for scale in (float(s) for s in args.scales.split(",")):
        for model, (ids, attach_a, attach_b, serial_a, serial_b) in MODELS.items():
            prismora.simulation.reset()
            prismora.simulate(ids, serial=attach_a, time_scale=scale)
            prismora.simulate(ids, serial=attach_b)
            here = prismora.Spectrometer.first(serial=serial_a)
            there = prismora.Spectrometer.first(serial=serial_b, worker=True)
            try:
                for name, call in CALLS.items():
                    begun = time.perf_counter()
                    call(here)
                    once = max(time.perf_counter() - begun, 1e-6)
                    count = max(20, min(2000, int(args.seconds / once)))
                    a = timed(here, call, count)
                    b = timed(there, call, count)
                    ma, mb = statistics.median(a), statistics.median(b)
                    rows.append([model, f"{scale:g}", name, str(count), f"{ma * 1e3:.3f}",
                                 f"{mb * 1e3:.3f}", f"{(mb - ma) * 1e6:.0f}",
                                 f"{(percentile(b, 0.9) - percentile(a, 0.9)) * 1e6:.0f}",
                                 f"{mb / ma:.3f}"])
                    print(" | ".join(rows[-1]), flush=True)
            finally:
                there.close()
                here.close()
    print()
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for row in rows:
        print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    main()
