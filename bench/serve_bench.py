#!/usr/bin/env python3
"""serve/: requests per second of GET /api/spectrum on one kept-alive
connection against fresh connections (one request each), and the time from
a record's time stamp to its arrival at a Server-Sent Events client.

Starts `prismora serve` on a simulated instrument on a loopback port:
    bench/serve_bench.py --prismora build/tools/prismora
Not a test; prints one table."""

import argparse
import http.client
import json
import os
import re
import statistics
import subprocess
import sys
import time


def start(prismora, scale, model):
    p = subprocess.Popen([prismora, "serve", "--simulate", model, "--time-scale", str(scale), "--port", "0"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = p.stdout.readline()
    m = re.search(r"http://[^ ]*:([0-9]+)/", line)
    if not m:
        p.kill()
        sys.exit("serve did not start: " + line)
    port = int(m.group(1))
    # Until the first spectrum is there.
    for _ in range(600):
        c = http.client.HTTPConnection("127.0.0.1", port)
        c.request("GET", "/api/spectrum")
        r = c.getresponse()
        r.read()
        c.close()
        if r.status == 200:
            break
        time.sleep(0.05)
    return p, port


def rates(port, requests):
    c = http.client.HTTPConnection("127.0.0.1", port)
    t = time.perf_counter()
    for _ in range(requests):
        c.request("GET", "/api/spectrum")
        c.getresponse().read()
    kept = requests / (time.perf_counter() - t)
    c.close()
    t = time.perf_counter()
    for _ in range(requests):
        c = http.client.HTTPConnection("127.0.0.1", port)
        c.request("GET", "/api/spectrum")
        c.getresponse().read()
        c.close()
    fresh = requests / (time.perf_counter() - t)
    return kept, fresh


def sse_latency(port, events):
    c = http.client.HTTPConnection("127.0.0.1", port)
    c.request("GET", "/api/stream", headers={"Accept": "text/event-stream"})
    r = c.getresponse()
    latencies, kind, first = [], None, True
    while len(latencies) < events:
        line = r.fp.readline().decode()
        if line.startswith("event:"):
            kind = line[6:].strip()
        elif line.startswith("data:") and kind == "spectrum":
            now = time.time() * 1000.0
            if first:  # the latest at connection time, not a new one
                first = False
                continue
            latencies.append(now - json.loads(line[5:])["timestamp_ms"])
    c.close()
    latencies.sort()
    return latencies[len(latencies) // 2], latencies[min(len(latencies) - 1, int(0.99 * len(latencies)))]


def main():
    a = argparse.ArgumentParser()
    a.add_argument("--prismora", required=True)
    a.add_argument("--requests", type=int, default=2000)
    args = a.parse_args()
    print("| Model | Time scale | Kept-alive req/s | Fresh req/s | Ratio | SSE p50 ms | SSE p99 ms | Load |")
    print("|---|---|---|---|---|---|---|---|")
    for model, name in (("1c6b:0009", "Prismora Plus"), ("2457:1022", "USB4000")):
        for scale, events in ((1.0, 40), (0.1, 200)):
            p, port = start(args.prismora, scale, model)
            try:
                kept, fresh = rates(port, args.requests)
                p50, p99 = sse_latency(port, events)
            finally:
                p.terminate()
                p.wait()
            load = os.getloadavg()[0]
            print(f"| {name} | {scale:g} | {kept:.0f} | {fresh:.0f} | {kept / fresh:.2f} | {p50:.2f} | {p99:.2f} "
                  f"| {load:.1f} |", flush=True)


if __name__ == "__main__":
    main()
