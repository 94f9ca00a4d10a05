#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the micro-benchmarks and reports them against the floor of row 0.

  micro_report.py PLUGIN_BENCH [--filter REGEX] [--repetitions N]

Each benchmark runs N times and the fastest run counts: on a shared machine
the slow runs measure the neighbours. Steps are reported in ns per step and
as a multiple of the same library's empty row-0 step, run alongside; finish
routines in ns per sample, with the 1,000 to 100,000 growth of that figure.
"""
import argparse
import json
import subprocess
import sys


def run(binary, pattern, repetitions, min_time):
    out = subprocess.run(
        [binary, f"--benchmark_filter={pattern}", f"--benchmark_repetitions={repetitions}",
         f"--benchmark_min_time={min_time}", "--benchmark_enable_random_interleaving=true",
         "--benchmark_format=json"],
        check=True, capture_output=True, text=True).stdout
    data = json.loads(out)
    best = {}
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name = b["run_name"]
        # ns per item from the throughput counter, independent of batching.
        per_item = 1e9 / b["items_per_second"]
        if name not in best or per_item < best[name][0]:
            best[name] = (per_item, b)
    return data["context"], best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--filter", default=".")
    parser.add_argument("--repetitions", type=int, default=10)
    parser.add_argument("--min-time", default="0.05")
    args = parser.parse_args()
    context, best = run(args.binary, args.filter, args.repetitions, args.min_time)
    print(f"# {context.get('host_name', '')}: {context.get('num_cpus')} CPUs at "
          f"{context.get('mhz_per_cpu')} MHz; fastest of {args.repetitions} runs")

    order = lambda name: (name.split("/")[1], [int(p) for p in name.split("/")[2:]])
    steps = {k: best[k] for k in sorted(best, key=order) if k.startswith("step/")}
    if steps:
        print("\n| step | ns/step | × row 0 | hit share |")
        print("|---|---:|---:|---:|")
        for name, (ns, b) in steps.items():
            _, library, row = name.split("/")
            floor = best.get(f"step/{library}/0", (None,))[0]
            ratio = f"{ns / floor:.2f}" if floor else "–"
            hits = b.get("hit_share")
            share = f"{hits:.3f}" if hits is not None else ""
            print(f"| {library} {row} | {ns:.2f} | {ratio} | {share} |")

    finishes = {k: v for k, v in best.items() if k.startswith("finish/")}
    if finishes:
        print("\n| finish | ns/sample at 10 | at 1,000 | at 100,000 | 100,000 / 1,000 |")
        print("|---|---:|---:|---:|---:|")
        rows = sorted({tuple(k.split("/")[1:3]) for k in finishes},
                      key=lambda r: (r[0], int(r[1])))
        for library, row in rows:
            cells = [finishes.get(f"finish/{library}/{row}/{n}", (None,))[0] for n in (10, 1000, 100000)]
            growth = f"{cells[2] / cells[1]:.2f}" if cells[1] and cells[2] else "–"
            text = " | ".join(f"{c:.3f}" if c is not None else "–" for c in cells)
            print(f"| {library} {row} | {text} | {growth} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
