#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Whole renders with 1 to 4 lanes per worker, paired in one run.

  lanes_bench.py BIN_DIR [--maxiter 1000] [--threads 1] [--rounds N] [--size 1920x1080]

The view and the methods are those of bench/peer_compare.py. Each round
renders every method with every number of lanes in a new random order; the
figures are medians over the rounds of wall-clock seconds and of each time
over the one-lane time of the same round. The default of --lanes
(EnginePool::kDefaultLanes) is the fastest count over the three methods.
"""
import argparse
import random
import statistics
import tempfile

import peer_compare


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("bin_dir")
    ap.add_argument("--maxiter", type=int, default=1000)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--size", default="1920x1080")
    args = ap.parse_args()
    width, height = (int(v) for v in args.size.split("x"))

    with tempfile.TemporaryDirectory(prefix="lanes-bench-") as scratch:
        runs = {}
        for lanes in (1, 2, 3, 4):
            entrants = peer_compare.entrants(args.bin_dir, width, height, args.maxiter,
                                             args.threads, lanes, scratch)
            for name, _, _ in peer_compare.RENDERS:
                runs[(name, lanes)] = entrants["render " + name]
        times = {key: [] for key in runs}
        for _ in range(args.rounds):
            order = list(runs)
            random.shuffle(order)
            for key in order:
                times[key].append(peer_compare.timed(runs[key]))
        print("%dx%d, %d iterations, %d thread(s), median of %d rounds" %
              (width, height, args.maxiter, args.threads, args.rounds))
        print("| method | 1 lane: s | 2 lanes | 3 lanes | 4 lanes |")
        print("|---|---:|---:|---:|---:|")
        for name, _, _ in peer_compare.RENDERS:
            base = times[(name, 1)]
            cells = ["%.3f" % statistics.median(base)]
            for lanes in (2, 3, 4):
                ratios = [t / b for t, b in zip(times[(name, lanes)], base)]
                cells.append("%.2f" % statistics.median(ratios))
            print("| %s | %s |" % (name, " | ".join(cells)))


if __name__ == "__main__":
    main()
