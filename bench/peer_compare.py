#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""orbitshade against FractalNow, a plain iteration-count renderer, on one view.

  peer_compare.py BIN_DIR [--maxiter 1000 ...] [--threads 1 0] [--rounds N]
                  [--size 1920x1080] [--lanes N] [--base BIN_DIR [--base-lanes N]]

BIN_DIR is a native build's bin directory (orbitshade, the plug-ins and
render_floors). Each round renders the same view once with every entrant, in
a new random order, so that all of them see the same machine; the figures
are medians over the rounds of wall-clock seconds and of each entrant's time
over FractalNow's time in the same round. Threads 0 means every core.

The entrants: the arithmetic floor and the calling-protocol floor
(render_floors, one orbit at a time), `orbitshade render` with trapshade
row 0 (empty steps), dimshade row 1 and trapshade row 1, and FractalNow
(`fractalnow`, Debian package of that name) with discrete iteration counts,
every pixel computed, no anti-aliasing, double precision. orbitshade writes
a PNG and FractalNow a PPM; both times include writing the picture. Without
FractalNow installed, the times are printed without ratios.

With --base, another build's three renders join the same rounds (as "base
render ..."), and each of BIN_DIR's renders is also given as its time over
the base's in the same round.
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

# The view render_floors.cpp iterates: centre, width in the plane, radius.
CENTER = (-0.75, 0.0)
VIEW_WIDTH = 3.0
BAILOUT = 2.0
RENDERS = [("trapshade 0", "trapshade", 0), ("dimshade 1", "dimshade", 1),
           ("trapshade 1", "trapshade", 1)]


def timed(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def fractalnow_config(path, width, height, maxiter):
    span_y = VIEW_WIDTH * height / width
    with open(path, "w") as f:
        f.write("C075\nMANDELBROT\n%r %r %r %r\n%r %d\n" %
                (CENTER[0], CENTER[1], VIEW_WIDTH, span_y, BAILOUT, maxiter))
        f.write("1\n0x0\nITERATIONCOUNT\nDISCRETE\nIDENTITY\n0.01 0\n0 0x0 1 0xFFFFFF\n")


def entrants(bin_dir, width, height, maxiter, threads, lanes, scratch):
    workers = threads if threads > 0 else (os.cpu_count() or 1)
    out = {}
    floors = os.path.join(bin_dir, "render_floors")
    for floor in ("arithmetic", "protocol"):
        out[floor + " floor"] = [floors, floor, str(width), str(height), str(maxiter), str(workers)]
    for name, plugin, method in RENDERS:
        out["render " + name] = [
            os.path.join(bin_dir, "orbitshade"), "render", os.path.join(bin_dir, plugin + ".so"),
            "-m", str(method), "--width", str(width), "--height", str(height),
            "--center", repr(CENTER[0]), repr(CENTER[1]), "--view-width", repr(VIEW_WIDTH),
            "--bailout", repr(BAILOUT), "--maxiter", str(maxiter), "--range", "0", "1",
            "-j", str(workers), "--lanes", str(lanes), "-q", "--preset", "none",
            "-o", os.path.join(scratch, plugin + ".png")]
    peer = shutil.which("fractalnow")
    if peer:
        config = os.path.join(scratch, "view-%d.cfg" % maxiter)
        fractalnow_config(config, width, height, maxiter)
        out["FractalNow"] = [peer, "-c", config, "-x", str(width), "-y", str(height),
                             "-j", str(workers), "-l", "double", "-i", "1", "-a", "none",
                             "-o", os.path.join(scratch, "peer.ppm")]
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("bin_dir")
    ap.add_argument("--maxiter", type=int, nargs="+", default=[1000])
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 0])
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--size", default="1920x1080")
    ap.add_argument("--lanes", type=int, default=0, help="orbitshade --lanes (0: its default)")
    ap.add_argument("--base", help="another build's bin directory, rendered in the same rounds")
    ap.add_argument("--base-lanes", type=int, default=0, help="--lanes of the base build")
    args = ap.parse_args()
    width, height = (int(v) for v in args.size.split("x"))

    with tempfile.TemporaryDirectory(prefix="peer-compare-") as scratch:
        for maxiter in args.maxiter:
            for threads in args.threads:
                runs = entrants(args.bin_dir, width, height, maxiter, threads, args.lanes, scratch)
                if args.base:
                    base_scratch = os.path.join(scratch, "base")
                    os.makedirs(base_scratch, exist_ok=True)
                    base = entrants(args.base, width, height, maxiter, threads, args.base_lanes,
                                    base_scratch)
                    for name, _, _ in RENDERS:
                        runs["base render " + name] = base["render " + name]
                times = {name: [] for name in runs}
                for _ in range(args.rounds):
                    order = list(runs)
                    random.shuffle(order)
                    for name in order:
                        times[name].append(timed(runs[name]))
                label = "every core" if threads == 0 else "%d worker%s" % (threads, "s" * (threads > 1))
                print("%dx%d, %d iterations, %s, median of %d rounds" %
                      (width, height, maxiter, label, args.rounds))
                print("| entrant | s | time / FractalNow's (range) |%s" %
                      (" time / base's (range) |" if args.base else ""))
                print("|---|---:|---:|%s" % ("---:|" if args.base else ""))
                peer = times.get("FractalNow")

                def ratio_cell(t, against):
                    ratios = [a / b for a, b in zip(t, against)]
                    return "%.2f (%.2f to %.2f)" % (statistics.median(ratios), min(ratios),
                                                    max(ratios))

                for name, t in times.items():
                    cell = ratio_cell(t, peer) if peer and name != "FractalNow" else ""
                    if args.base:
                        base_times = times.get("base " + name)
                        cell += " | " + (ratio_cell(t, base_times) if base_times else "")
                    print("| %s | %.3f | %s |" % (name, statistics.median(t), cell))
                print()
                sys.stdout.flush()


if __name__ == "__main__":
    main()
