#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Where a render's wall time on every core goes beyond its one-core time over the cores.

  every_core.py BIN_DIR [--threads N] [--rounds 5] [--cpus LIST]
                [--maxiter 2000] [--size 1280x720]

The three renders of bench/peer_compare.py (its view and options, a fixed
range: no preview), each with one worker and with N (default: every core),
once per round in a new random order, with the timeline
(ORBITSHADE_TIMELINE) on. For each render, the medians in milliseconds:

  wall      the whole process with N workers, start to exit
  ideal     the one-worker process's CPU time (user + system) over N
  outside   the wall time outside main: process start, libraries and
            static set-up, and the exit (with the timeline's own file)
  to job    main to the picture's first job: options, plug-in, pool, file
  opens     the first job's start to a worker's private instances open,
            the mean over the workers
  rows      the rows' time over N, their opening left out
  waits     the rest of the jobs (the PNG's last band, then the other rows):
            the workers' waits and the tails
  writer    the last row delivered to the PNG's last band written
  teardown  the file synced and renamed, the pool stopped, its instances
            closed

and three ratios: side by side, the rows' time with N workers over their
time with one (more than 1: the rows ran slower side by side); CPU, the
process's CPU time with N over with one; and the arithmetic floor's CPU
with N over with one, the same loop over the same rows with no plug-in, no
picture and no shared state: what the machine's cores do side by side. With
--cpus every process runs under taskset on those CPUs.
"""
import argparse
import collections
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer_compare  # noqa: E402  (the view and the commands)

PHASES = ["wall", "ideal", "outside", "to job", "opens", "rows", "waits", "writer", "teardown"]


def run(cmd, cpus, timeline=None):
    """Wall seconds and CPU seconds of one process."""
    if cpus:
        cmd = ["taskset", "-c", cpus, *cmd]
    env = dict(os.environ)
    if timeline:
        env["ORBITSHADE_TIMELINE"] = timeline
    begin = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - begin
    if status != 0:
        raise SystemExit("failed: " + " ".join(cmd))
    return wall, usage.ru_utime + usage.ru_stime


def phases(path, wall):
    """Seconds of each phase of one render's timeline."""
    first, last = {}, {}
    begun, opening = {}, {}  # by worker
    rows = opens = 0.0
    events = []
    with open(path) as f:
        for line in f:
            t, what, worker, job, _ = line.rstrip("\n").split("\t")
            events.append((float(t), what, int(worker), int(job)))
    for t, what, worker, _ in events:
        first.setdefault(what, t)
        last[what] = t
        if what == "row-begin":
            begun[worker] = t
        elif what == "row-end":
            rows += t - begun.pop(worker)
        elif what == "open-begin":
            opening[worker] = t
        elif what == "open-end":
            opens += t - opening[worker]
    start, delivered = first["job-start"], last["job-delivered"]
    ends = [t - start for t, what, _, _ in events if what == "open-end"]
    workers = len({w for _, what, w, _ in events if what == "row-begin"})
    out = {
        "outside": wall - last["exit"],
        "to job": start - first["main"],
        "opens": statistics.fmean(ends) if ends else 0.0,
        "rows": (rows - opens) / workers,
        "writer": last["writer-finished"] - delivered,
        "teardown": last["exit"] - last["writer-finished"],
        "row sum": rows - opens,
    }
    out["waits"] = (delivered - start) - out["opens"] - out["rows"]
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("bin_dir")
    ap.add_argument("--threads", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--cpus", default="", help="taskset CPU list for every process")
    ap.add_argument("--maxiter", type=int, default=2000)
    ap.add_argument("--size", default="1280x720")
    args = ap.parse_args()
    width, height = (int(v) for v in args.size.split("x"))
    n = args.threads
    results = collections.defaultdict(list)
    with tempfile.TemporaryDirectory(prefix="every-core-") as scratch:
        timeline = os.path.join(scratch, "timeline.tsv")
        commands = {}
        for workers in (1, n):
            runs = peer_compare.entrants(args.bin_dir, width, height, args.maxiter, workers, 0, scratch)
            for name in ["arithmetic floor"] + ["render " + r[0] for r in peer_compare.RENDERS]:
                commands[(name, workers)] = runs[name]
        for _ in range(args.rounds):
            order = list(commands)
            random.shuffle(order)
            for name, workers in order:
                render = name.startswith("render")
                wall, cpu = run(commands[(name, workers)], args.cpus, timeline if render else None)
                result = {"wall": wall, "cpu": cpu}
                if render:
                    result.update(phases(timeline, wall))
                results[(name, workers)].append(result)

    def median(name, workers, key):
        return statistics.median(r[key] for r in results[(name, workers)])

    print("%dx%d, %d iterations, %d workers against one, median of %d rounds, ms%s" %
          (width, height, args.maxiter, n, args.rounds, ", CPUs " + args.cpus if args.cpus else ""))
    print("| render | " + " | ".join(PHASES) + " | side by side | CPU |")
    print("|---|" + "---:|" * (len(PHASES) + 2))
    for label, _, _ in peer_compare.RENDERS:
        name = "render " + label
        cells = []
        for key in PHASES:
            value = median(name, 1, "cpu") / n if key == "ideal" else median(name, n, key)
            cells.append("%.1f" % (value * 1e3))
        side = statistics.median(a["row sum"] / b["row sum"]
                                 for a, b in zip(results[(name, n)], results[(name, 1)]))
        cpu = statistics.median(a["cpu"] / b["cpu"] for a, b in zip(results[(name, n)], results[(name, 1)]))
        print("| %s | %s | %.2f | %.2f |" % (label, " | ".join(cells), side, cpu))
    floor = "arithmetic floor"
    cpu = statistics.median(a["cpu"] / b["cpu"] for a, b in zip(results[(floor, n)], results[(floor, 1)]))
    print("\narithmetic floor: CPU with %d workers over with one %.2f (wall %.1f ms, ideal %.1f ms)" %
          (n, cpu, median(floor, n, "wall") * 1e3, median(floor, 1, "cpu") / n * 1e3))


if __name__ == "__main__":
    main()
