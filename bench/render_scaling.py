#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The scaling of one render with its workers, and where its time goes.

  render_scaling.py BIN_DIR [--workers 1,2,4,8,15] [--rounds 5] [--cpus LIST]

Renders the view of the writer's scaling goal (trapshade 2, 1200 x 900,
3,000 iterations, centre -0.7436 + 0.1318i, view width 0.01) with the
automatic colour range and with --range 0 1, every worker count and both
pictures once per round in a random order, and prints the medians of the
render's own time (its summary line) and of the phases its timeline
(ORBITSHADE_TIMELINE) shows:

  start     process start to the first job (parsing, loading, threads)
  preview   the preview job, first row begun to last row delivered
  plan      the colour plan from the preview's samples
  render    the picture's jobs (a PNG's last band, then the other rows),
            to the last row delivered
  work      the sum of every row's time (the preview's and the picture's)
            over all workers: more than one worker's means the rows ran
            slower side by side, which is the machine, not the renderer
  overhead  seconds - work / N: the time the workers did not spend on rows
  idle      the workers' time in the picture's job not spent on rows,
            per worker: waiting for the ring, for the mutex, and the tail
  tail      the last row's end after the first worker found no row left
  finish    the writer's last bands, the file's sync and rename, exit

Then two predictions for 15 workers: the fit t(N) = serial + parallel / N
over the medians (least squares), which counts rows slowed by the machine
as serial time; and the renderer's own, one worker's work / 15 plus the
overhead at the most workers measured, which is what a machine whose rows
ran as fast side by side as alone would give. N one-worker renders at once show the
machine's own scaling. With --cpus every render runs under taskset on
those CPUs.
"""
import argparse
import collections
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import time

SUMMARY = re.compile(r"in ([\d.]+) s with (\d+) threads?")
VIEW = ["--preset", "none", "--method", "2", "--width", "1200", "--height", "900",
        "--maxiter", "3000", "--center", "-0.7436", "0.1318", "--view-width", "0.01",
        "--progress", "never"]
PICTURES = {"automatic": [], "range 0 1": ["--range", "0", "1"]}


def parse_timeline(path):
    events = []
    with open(path) as f:
        for line in f:
            t, what, worker, job, row = line.rstrip("\n").split("\t")
            events.append((float(t), what, int(worker), int(job), int(row)))
    return events


def phases(events):
    """Seconds of each phase of one render's timeline."""
    first = {}
    last = {}
    for t, what, worker, job, row in events:
        key = (what, job)
        first.setdefault(key, t)
        last[key] = t
        first.setdefault(what, t)
        last[what] = t
    jobs = sorted({job for _, what, _, job, _ in events if what == "job-start"})
    # The preview's job comes before the colour plan; the picture's jobs (a
    # PNG's last band, then the other rows) after it.
    plan = first.get("plan-begin")
    previews = [j for j in jobs if plan is not None and first[("job-start", j)] < plan]
    picture = [j for j in jobs if j not in previews]
    out = {"start": first[("job-start", jobs[0])] - first["main"]}
    if previews:
        preview = previews[0]
        out["preview"] = last[("job-delivered", preview)] - first[("job-start", preview)]
        out["plan"] = last.get("plan-end", 0) - first.get("plan-begin", 0)
    else:
        out["preview"] = out["plan"] = 0.0
    start = first[("job-start", picture[0])]
    end = last[("job-delivered", picture[-1])]
    out["render"] = end - start
    busy = collections.defaultdict(float)
    begun = {}
    row_ends = []
    rows = 0
    for t, what, worker, job, row in events:
        if job not in picture:
            continue
        if what == "row-begin":
            begun[worker] = t
            rows = max(rows, row + 1)
        elif what == "row-end":
            busy[worker] += t - begun.pop(worker)
            row_ends.append((t, worker))
    workers = max(1, len(busy))
    out["work"] = sum(busy.values()) + preview_work(events, previews)
    out["idle"] = sum((end - start) - b for b in busy.values()) / workers
    # A worker that ends a row after the last row was handed out has nothing
    # left to do; from the first such end to the last is the job's tail.
    last_begin = max(t for t, what, _, job, _ in events if what == "row-begin" and job == picture[-1])
    ends_after = sorted(t for t, _ in row_ends if t >= last_begin)
    out["tail"] = ends_after[-1] - ends_after[0] if ends_after else 0.0
    out["finish"] = last["exit"] - end
    return out


def preview_work(events, previews):
    """The preview job's rows' times, summed over its workers."""
    if not previews:
        return 0.0
    begun, total = {}, 0.0
    for t, what, worker, job, _ in events:
        if job != previews[0]:
            continue
        if what == "row-begin":
            begun[worker] = t
        elif what == "row-end":
            total += t - begun.pop(worker)
    return total


def run_once(bin_dir, workers, extra, cpus, out, timeline):
    cmd = [os.path.join(bin_dir, "orbitshade"), "render", os.path.join(bin_dir, "trapshade.so"),
           *VIEW, *extra, "-j", str(workers), "-o", out]
    if cpus:
        cmd = ["taskset", "-c", cpus, *cmd]
    env = dict(os.environ, ORBITSHADE_TIMELINE=timeline)
    begin = time.perf_counter()
    proc = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env)
    wall = time.perf_counter() - begin
    if proc.returncode != 0:
        raise SystemExit(f"render failed: {proc.stderr}")
    seconds = float(SUMMARY.search(proc.stderr).group(1))
    result = phases(parse_timeline(timeline))
    result["seconds"] = seconds
    result["wall"] = wall
    with open(out, "rb") as f:
        result["bytes"] = f.read()
    return result


def run_independent(bin_dir, n, extra, cpus, tmp):
    """The median summary time of n one-worker renders started at once."""
    procs = []
    for i in range(n):
        cmd = [os.path.join(bin_dir, "orbitshade"), "render", os.path.join(bin_dir, "trapshade.so"),
               *VIEW, *extra, "-j", "1", "-o", os.path.join(tmp, f"independent-{i}.png")]
        if cpus:
            cmd = ["taskset", "-c", cpus, *cmd]
        procs.append(subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True))
    times = []
    for i, proc in enumerate(procs):
        err = proc.stderr.read()
        if proc.wait() != 0:
            raise SystemExit(f"render failed: {err}")
        times.append(float(SUMMARY.search(err).group(1)))
        os.remove(os.path.join(tmp, f"independent-{i}.png"))
    return statistics.median(times)


def fit(points):
    """serial, parallel of t = serial + parallel / n, least squares."""
    xs = [1.0 / n for n, _ in points]
    ys = [t for _, t in points]
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    sxx = sum((x - mx) ** 2 for x in xs)
    if sxx == 0:
        return 0.0, my * xs[0]
    slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx
    return my - slope * mx, slope


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("bin_dir")
    parser.add_argument("--workers", default="1,2,4,8,15")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cpus", default="", help="taskset CPU list for every render")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--no-independent", action="store_true",
                        help="skip the N one-worker renders at once that show the machine's own scaling")
    args = parser.parse_args()
    counts = sorted({int(w) for w in args.workers.split(",")})
    rng = random.Random(args.seed)
    results = collections.defaultdict(list)
    pngs = {}
    tmp = tempfile.mkdtemp(prefix="orbitshade-scaling-")
    out = os.path.join(tmp, "picture.png")
    timeline = os.path.join(tmp, "timeline.tsv")
    cases = [(name, n) for name in PICTURES for n in counts]
    if not args.no_independent:
        cases += [("independent", n) for n in counts if n > 1]
    for r in range(args.rounds):
        rng.shuffle(cases)
        for name, n in cases:
            if name == "independent":
                results[(name, n)].append(run_independent(args.bin_dir, n, PICTURES["range 0 1"],
                                                          args.cpus, tmp))
                continue
            res = run_once(args.bin_dir, n, PICTURES[name], args.cpus, out, timeline)
            png = res.pop("bytes")
            if pngs.setdefault(name, png) != png:
                raise SystemExit(f"{name}: the picture at {n} workers differs from the first one")
            results[(name, n)].append(res)
        print(f"round {r + 1} of {args.rounds} done", file=sys.stderr)
    for path in (out, timeline):
        if os.path.exists(path):
            os.remove(path)
    os.rmdir(tmp)

    keys = ["seconds", "wall", "start", "preview", "plan", "render", "work", "overhead", "idle", "tail",
            "finish"]
    for (name, n), runs in results.items():
        if name != "independent":
            for x in runs:
                x["overhead"] = x["seconds"] - x["work"] / n
    print(f"medians of {args.rounds} rounds, seconds" + (f", CPUs {args.cpus}" if args.cpus else ""))
    print("| picture | workers | " + " | ".join(keys) + " | speed-up | per worker |")
    print("|---|---:|" + "---:|" * (len(keys) + 2))
    for name in PICTURES:
        base = statistics.median(x["seconds"] for x in results[(name, counts[0])]) * counts[0]
        for n in counts:
            med = {k: statistics.median(x[k] for x in results[(name, n)]) for k in keys}
            speed = base / med["seconds"]
            print(f"| {name} | {n} | " + " | ".join(f"{med[k]:.3f}" for k in keys) +
                  f" | {speed:.2f} | {speed / n:.2f} |")
    if not args.no_independent:
        one = statistics.median(x["seconds"] for x in results[("range 0 1", 1)])
        print("\nrange 0 1: one render with N workers against N one-worker renders at once "
              "(the machine's own scaling)")
        print("| workers | one render: per worker | N renders at once: per worker | ratio |")
        print("|---:|---:|---:|---:|")
        for n in counts:
            if n == 1 or 1 not in counts:
                continue
            render = one / n / statistics.median(x["seconds"] for x in results[("range 0 1", n)])
            machine = one / statistics.median(results[("independent", n)])
            print(f"| {n} | {render:.2f} | {machine:.2f} | {render / machine:.2f} |")
    print()
    for name in PICTURES:
        points = [(n, statistics.median(x["seconds"] for x in results[(name, n)])) for n in counts]
        serial, parallel = fit(points)
        t15 = serial + parallel / 15
        one = serial + parallel
        print(f"{name}: t(N) = {serial:.3f} + {parallel:.3f} / N s; predicts {t15:.3f} s at 15 workers, "
              f"{one / t15:.1f} x one worker ({one / t15 / 15:.2f} per worker)")
        # The serial part does not shrink with more workers, the gaps between
        # rows do: the overhead at the most workers measured stands for 15.
        top = counts[-1]
        over = statistics.median(x["overhead"] for x in results[(name, top)])
        work1 = statistics.median(x["work"] for x in results[(name, counts[0])])
        own15 = work1 / 15 + over
        t1 = statistics.median(x["seconds"] for x in results[(name, counts[0])]) * counts[0]
        print(f"{name}: one worker's work {work1:.3f} s / 15 + the overhead at {top} workers {over:.3f} s: "
              f"rows as fast as alone predict {own15:.3f} s "
              f"at 15 workers, {t1 / own15:.1f} x one worker ({t1 / own15 / 15:.2f} per worker)")


if __name__ == "__main__":
    main()
