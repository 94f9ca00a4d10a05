#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A tile's time while the explorer saves a large picture.

  serve_priority.py BIN_DIR [--threads N] [--tiles N] [--base BIN_DIR]

One server on a free loopback port. First the time of N distinct tiles of
the page's start, one after another, on an idle server; then the same
number of other tiles while a 3000x2000 picture of seahorse valley is being
saved (/api/picture.png), each tile asked for once the save has started and
the save still running when the last one is answered. The figure is the
median tile time during the save over the median idle one: how much longer
a viewer waits while someone saves. With --base, a second build's server
does the same, after this one.
"""
import argparse
import os
import statistics
import threading
import time

from serve_bench import Server

SAVE = ("/api/picture.png?plugin=trapshade&method=2&width=3000&height=2000&supersample=2&maxiter=2000"
        "&center=-0.7453,0.1127&view-width=0.02")


def tile(z, x, y, maxiter):
    return (f"/api/tile/{z}/{x}/{y}.png?plugin=trapshade&method=1&maxiter={maxiter}"
            "&center=-0.6,0&view-width=4&range=0,1.5")


def timed(client, path):
    start = time.perf_counter()
    client.get(path)
    return time.perf_counter() - start


def measure(bin_dir, threads, tiles):
    server = Server(bin_dir, threads)
    try:
        client = server.client
        client.get(tile(0, 0, 0, 299))  # the workers load their plug-ins
        idle = [timed(client, tile(3, k % 8, k // 8, 300)) for k in range(tiles)]
        saving = threading.Event()
        done = threading.Event()

        def save():
            saving.set()
            server.client.get(SAVE)
            done.set()

        saver = threading.Thread(target=save)
        saver.start()
        saving.wait()
        time.sleep(0.5)  # the save's preview is done and its rows are on the workers
        during = [timed(client, tile(3, k % 8, k // 8, 301)) for k in range(tiles)]
        overlapped = not done.is_set()
        saver.join()
        return idle, during, overlapped
    finally:
        server.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir")
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--tiles", type=int, default=8)
    parser.add_argument("--base", metavar="BIN_DIR")
    args = parser.parse_args()
    for name, bin_dir in [("this build", args.bin_dir)] + ([("base", args.base)] if args.base else []):
        idle, during, overlapped = measure(bin_dir, args.threads, args.tiles)
        ratio = statistics.median(during) / statistics.median(idle)
        print(f"{name}, {args.threads} workers: a tile {statistics.median(idle):.3f} s idle, "
              f"{statistics.median(during):.3f} s (max {max(during):.3f} s) during a 3000x2000 save: "
              f"{ratio:.1f}x" + ("" if overlapped else " (the save ended before the last tile)"))


if __name__ == "__main__":
    main()
