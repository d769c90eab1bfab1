#!/usr/bin/env python3
"""Start-up cost of the program: wall time of `velmor --version` as a whole
process, median of 20 runs after a warm-up, against the aim (under 10 ms),
and the shared libraries it loads. Builds an
optimised tree without sanitizers first (build-bench/, or VELMOR_BENCH_BUILD).
Usage: python3 bench/startup_bench.py [runs, default 20]"""
import os
import statistics
import subprocess
import sys
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.path.join(root, os.environ.get("VELMOR_BENCH_BUILD", "build-bench"))
runs = int(sys.argv[1]) if len(sys.argv) > 1 else 20
subprocess.run(["cmake", "-S", root, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                "-DVELMOR_SANITIZE=OFF"], check=True, stdout=subprocess.DEVNULL)
subprocess.run(["cmake", "--build", build, "--parallel", "6", "--target", "velmor"], check=True,
               stdout=subprocess.DEVNULL)
program = os.path.join(build, "velmor")


def run_once():
    start = time.perf_counter()
    subprocess.run([program, "--version"], check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


run_once()  # warm-up: the program and its libraries in the page cache
times = sorted(run_once() for _ in range(runs))
libraries = subprocess.run(["ldd", program], check=True, capture_output=True, text=True).stdout
count = sum(1 for line in libraries.splitlines() if "=>" in line)
median_ms = statistics.median(times) * 1000
print(f"velmor --version: median {median_ms:.1f} ms, min {times[0] * 1000:.1f}, max {times[-1] * 1000:.1f}"
      f" ({runs} runs)   aim: under 10 ms ({median_ms / 10:.2f}x the aim)")
print(f"shared libraries loaded: {count}")
