#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Whole renders with the orbitshade command: throughput per method against
row 0, scaling with workers, and the peak memory of a large render.

  render_bench.py BIN_DIR [--quick] [--large SIDE]

Throughput comes from the command's own summary (pixels and iterations per
second of the render). The plug-in's share of a render is 1 - t0 / t, with t0
the same render under the method's row 0, which drives the same orbits
through empty routines. Every figure is the best of a few runs.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

import plugin_list

SUMMARY = re.compile(r"in ([\d.]+) s with (\d+) threads?: ([\d.]+) Mpixel/s, ([\d.]+) M iterations/s")
# The plain defaults under the view, not a method's preset: every method
# renders the same view, as the figures in docs/performance.md assume.
VIEW = ["--width", "640", "--height", "480", "--maxiter", "500", "--bailout", "8",
        "--range", "0", "1", "--preset", "none"]


def render(bin_dir, plugin, method, threads, extra=(), runs=3):
    """Best (seconds, Mpixel/s, M iterations/s) of `runs`."""
    best = None
    out = os.path.join(tempfile.gettempdir(), f"orbitshade-bench-{os.getpid()}.png")
    for _ in range(runs):
        cmd = [os.path.join(bin_dir, "orbitshade"), "render", os.path.join(bin_dir, plugin + ".so"),
               "-m", str(method), "-j", str(threads), "-o", out, "--progress", "never", *VIEW, *extra]
        proc = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        err = proc.stderr
        if proc.returncode != 0:
            raise SystemExit(f"render failed: {err}")
        m = SUMMARY.search(err)
        result = (float(m.group(1)), float(m.group(3)), float(m.group(4)))
        if best is None or result[0] < best[0]:
            best = result
    os.remove(out)
    return best


def command(bin_dir, threads, extra, out):
    return [os.path.join(bin_dir, "orbitshade"), "render", os.path.join(bin_dir, "trapshade.so"),
            "-m", "1", "-j", str(threads), "-o", out, "--progress", "never", *VIEW, *extra]


def timed_render(bin_dir, threads, extra, runs=2):
    """Best (seconds, Mpixel/s, M iterations/s, CPU seconds) of `runs`."""
    best = None
    out = os.path.join(tempfile.gettempdir(), f"orbitshade-scale-{os.getpid()}.png")
    for _ in range(runs):
        proc = subprocess.Popen(command(bin_dir, threads, extra, out), stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
        err = proc.stderr.read()
        _, _, usage = os.wait4(proc.pid, 0)
        m = SUMMARY.search(err)
        result = (float(m.group(1)), float(m.group(3)), float(m.group(4)),
                  usage.ru_utime + usage.ru_stime)
        if best is None or result[0] < best[0]:
            best = result
    os.remove(out)
    return best


def independent_renders(bin_dir, n, extra):
    """Aggregate M iterations/s of n one-worker renders running at once."""
    procs = []
    for k in range(n):
        out = os.path.join(tempfile.gettempdir(), f"orbitshade-solo-{os.getpid()}-{k}.png")
        procs.append((subprocess.Popen(command(bin_dir, 1, extra, out), stdout=subprocess.DEVNULL,
                                       stderr=subprocess.PIPE, text=True), out))
    total = 0.0
    for proc, out in procs:
        err = proc.communicate()[1]
        total += float(SUMMARY.search(err).group(4))
        os.remove(out)
    return total


def peak_rss_mb(cmd):
    pid = os.fork()
    if pid == 0:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.dup2(devnull, 2)
        os.execv(cmd[0], cmd)
    _, status, usage = os.wait4(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("large render failed: " + " ".join(cmd))
    return usage.ru_maxrss / 1024.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir")
    parser.add_argument("--quick", action="store_true", help="fewer methods and worker counts")
    parser.add_argument("--large", type=int, default=8000, help="side of the memory render")
    args = parser.parse_args()
    cores = os.cpu_count() or 1

    print(f"## Render throughput ({' '.join(VIEW)})\n")
    print("| method | 1 worker: s | Mpixel/s | M iter/s | plug-in share | "
          f"{cores} workers: s | Mpixel/s | M iter/s |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    methods = [(name, r) for name, total in plugin_list.plugins(args.bin_dir) for r in range(total)]
    if args.quick:
        methods = [("trapshade", 0), ("trapshade", 1), ("trapshade", 8), ("dimshade", 0),
                   ("dimshade", 1)]
    floors = {}
    for plugin, row in methods:
        one = render(args.bin_dir, plugin, row, 1)
        many = render(args.bin_dir, plugin, row, cores)
        if row == 0:
            floors[plugin] = one[0]
        share = 1 - floors[plugin] / one[0] if plugin in floors and row else 0.0
        print(f"| {plugin} {row} | {one[0]:.3f} | {one[1]:.2f} | {one[2]:.1f} | {share:.0%} | "
              f"{many[0]:.3f} | {many[1]:.2f} | {many[2]:.1f} |")

    scaling = ("--width", "1600", "--height", "1200", "--maxiter", "2000")
    if args.quick:
        scaling = ("--width", "800", "--height", "600", "--maxiter", "1000")
    print(f"\n## Scaling (trapshade 1, {' '.join(VIEW + list(scaling))})\n")
    print("One render with N workers, against the same machine running N independent one-worker")
    print("renders at once: the second figure is what N cores deliver here (shared caches,")
    print("clock boost of a lone core), so their ratio is the cost of the parallel renderer itself.\n")
    print("| workers | s | M iter/s | × 1 worker | N one-worker renders: M iter/s | ratio | CPU s |")
    print("|---:|---:|---:|---:|---:|---:|---:|")
    counts = sorted(n for n in {1, 2, 4, 8, 12, cores} if n <= cores)
    base = None
    for n in counts:
        seconds, _, iters, cpu = timed_render(args.bin_dir, n, scaling)
        base = base or iters
        machine = independent_renders(args.bin_dir, n, scaling)
        print(f"| {n} | {seconds:.3f} | {iters:.1f} | {iters / base:.2f} | {machine:.1f} | "
              f"{iters / machine:.2f} | {cpu:.2f} |")

    side = str(args.large)
    out = os.path.join(tempfile.gettempdir(), f"orbitshade-large-{os.getpid()}.png")
    cmd = [os.path.join(args.bin_dir, "orbitshade"), "render", os.path.join(args.bin_dir, "trapshade.so"),
           "--width", side, "--height", side, "--maxiter", "50", "-o", out, "--progress", "never",
           "--preset", "none"]
    rss = peak_rss_mb(cmd)
    os.remove(out)
    print(f"\n## Memory\n\nPeak resident set of a {side} x {side} render (trapshade 1, "
          f"maxiter 50, every core): {rss:.1f} MB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
