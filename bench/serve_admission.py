#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A range's time while the explorer saves two large pictures.

  serve_admission.py BIN_DIR [--threads N] [--ranges N] [--deadline S] [--base BIN_DIR]

One server of N workers (default 2) on a free loopback port. First the time
of distinct ranges of the page's start screen (level 2, a 1400x900 window,
as the page asks once a zoom settles), one after another, on an idle
server; then as many other ranges and one orbit while two 2048x2048
pictures at maxiter 20000 are being saved (/api/picture.png), each asked for
once both saves have started, the saves still running when the last one is
answered. Then the savers hang up, which stops their pictures. A request
that takes longer than the deadline (default 30 s) counts as unanswered.
With --base, a second build's server does the same, after this one.
"""
import argparse
import http.client
import statistics
import threading
import time

from serve_bench import Server

SAVE = ("/api/picture.png?plugin=trapshade&method=1&width=2048&height=2048&maxiter=20000"
        "&center=-0.6,0&view-width=3&range=0,1.5")
VIEW = "plugin=trapshade&method=1&center=-0.6,0&view-width=4"
WINDOW = "&level=2&window=-188,62,1212,962"
ORBIT = "/api/orbit?plugin=trapshade&method=2&maxiter=3000&center=-0.75,0.1&view-width=0.3&point=-0.7412,0.1063"


def timed(port, path, deadline):
    """Seconds to the answer, or None past the deadline."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=deadline)
    start = time.perf_counter()
    try:
        connection.request("GET", path)
        res = connection.getresponse()
        res.read()
        if res.status != 200:
            raise RuntimeError(f"{path}: {res.status}")
        return time.perf_counter() - start
    except TimeoutError:
        return None
    finally:
        connection.close()


def measure(bin_dir, threads, ranges, deadline):
    server = Server(bin_dir, threads, ["--max-iter", "20000", "--max-size", "2048"])
    try:
        port = server.port
        timed(port, f"/api/range?{VIEW}&maxiter=299{WINDOW}", deadline)  # the workers load their plug-ins
        idle = [timed(port, f"/api/range?{VIEW}&maxiter={300 + k}{WINDOW}", deadline) for k in range(ranges)]

        savers = [http.client.HTTPConnection("127.0.0.1", port, timeout=3600) for _ in range(2)]
        done = []

        def save(connection):
            try:
                connection.request("GET", SAVE)
                connection.getresponse().read()
                done.append(True)
            except OSError:
                pass  # hung up below

        threads_ = [threading.Thread(target=save, args=(c,)) for c in savers]
        for t in threads_:
            t.start()
        time.sleep(1.0)  # both saves admitted, their rows on the workers
        during = [timed(port, f"/api/range?{VIEW}&maxiter={400 + k}{WINDOW}", deadline) for k in range(ranges)]
        orbit = timed(port, ORBIT, deadline)
        overlapped = not done
        for c in savers:
            if c.sock is not None:
                c.sock.shutdown(2)
        for t in threads_:
            t.join()
        return idle, during, orbit, overlapped
    finally:
        server.stop()


def shown(seconds):
    answered = [s for s in seconds if s is not None]
    if not answered:
        return "none answered"
    text = f"median {statistics.median(answered):.3f} s, max {max(answered):.3f} s"
    missing = len(seconds) - len(answered)
    return text + (f", {missing} unanswered" if missing else "")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--ranges", type=int, default=5)
    parser.add_argument("--deadline", type=float, default=30)
    parser.add_argument("--base", metavar="BIN_DIR")
    args = parser.parse_args()
    for name, bin_dir in [("this build", args.bin_dir)] + ([("base", args.base)] if args.base else []):
        idle, during, orbit, overlapped = measure(bin_dir, args.threads, args.ranges, args.deadline)
        print(f"{name}, {args.threads} workers: a range idle {shown(idle)}; during two 2048x2048 saves "
              f"{shown(during)}; an orbit {shown([orbit])}"
              + ("" if overlapped else " (a save ended before the last request)")
              + f"; deadline {args.deadline:g} s")


if __name__ == "__main__":
    main()
