#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The explorer with connections held half-open: the time another client
waits for one request while N connections each hold a request line and no
end of headers, for N = 0, 100, 1,000 and 10,000 (those the file limit
allows).

  serve_held.py BIN_DIR [--base BIN_DIR] [--counts 0,100,1000,10000]
                [--rounds 3] [--samples 7] [--default-limits]

Each server runs on a free loopback port with 2 workers. For each count, a
client opens that many connections at once, sends each its request line,
and opens a new one for each the server closes (its head deadline ends
each a few seconds after it opens), so that the count stays held, as a
client that means to stall the server would keep it. Once the server has
taken them (its open sockets are counted in /proc), or ten seconds have
passed, one request for /api/plugins after another is timed, each on a
connection of its own, as a new client's would be; the count of
connections the server held as each was asked is shown too. The server is
started with room for every held connection (--max-connections) unless
--default-limits, where past its bound new connections take the place of
the longest waiting.

With --base, a second server, of another build, is timed in the same
rounds, the two taking turns to go first; a request it leaves unanswered
for 30 s counts as 30 s and ends that count's samples for the round. The
figures are medians over every round's samples, with the fastest and
slowest.
"""
import argparse
import http.client
import os
import resource
import selectors
import socket
import statistics
import subprocess
import threading
import time

from serve_bench import Server

TIMEOUT = 30.0
HALF_OPEN = b"GET /api/plugins HTTP/1.1\r\nHost: localhost\r\n"


class HeldServer(Server):
    def __init__(self, name, bin_dir, more):
        super().__init__(bin_dir, 2, more, stderr=subprocess.DEVNULL)
        self.name = name

    def sockets(self):
        fd_dir = f"/proc/{self.pid}/fd"
        count = 0
        for fd in os.listdir(fd_dir):
            try:
                if os.readlink(os.path.join(fd_dir, fd)).startswith("socket:"):
                    count += 1
            except OSError:
                pass
        return count


class Holder(threading.Thread):
    """Keeps `count` connections open, each with its request line sent, and
    opens a new one for each the server closes, as a client that means to
    stall the server does."""

    def __init__(self, port, count):
        super().__init__(daemon=True)
        self.port, self.count = port, count
        self.selector = selectors.DefaultSelector()
        self.running = True
        self.reopened = 0
        for _ in range(count):
            self.open()

    def open(self):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", self.port))
        self.selector.register(s, selectors.EVENT_WRITE)

    def run(self):
        while self.running:
            for key, events in self.selector.select(0.1):
                s = key.fileobj
                if events & selectors.EVENT_WRITE:
                    try:
                        s.send(HALF_OPEN)
                        self.selector.modify(s, selectors.EVENT_READ)
                        continue
                    except OSError:
                        pass
                # Answered (408) or closed: another takes its place.
                self.selector.unregister(s)
                s.close()
                self.reopened += 1
                self.open()

    def stop(self):
        self.running = False
        self.join()
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
        self.selector.close()


def timed_request(port):
    start = time.perf_counter()
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
        c.request("GET", "/api/plugins", headers={"Connection": "close"})
        response = c.getresponse()
        response.read()
        c.close()
        ok = response.status == 200
    except OSError:
        ok = False
    return time.perf_counter() - start, ok


def measure(server, count, samples):
    baseline = server.sockets()
    holder = Holder(server.port, count)
    holder.start()
    # Until the server has taken them, or ten seconds pass.
    end = time.monotonic() + 10
    while server.sockets() - baseline < count * 0.99 and time.monotonic() < end:
        time.sleep(0.01)
    times, held = [], []
    for _ in range(samples):
        held.append(server.sockets() - baseline)
        elapsed, ok = timed_request(server.port)
        times.append(elapsed if ok else TIMEOUT)
        if not ok or elapsed >= TIMEOUT:
            break
    holder.stop()
    time.sleep(0.5)
    return times, held


def shown(seconds):
    return f"{seconds * 1000:.2f} ms" if seconds < 1 else f"{seconds:.2f} s"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("bin_dir")
    parser.add_argument("--base")
    parser.add_argument("--counts", default="0,100,1000,10000")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--samples", type=int, default=7)
    parser.add_argument("--default-limits", action="store_true")
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    counts = [int(c) for c in args.counts.split(",")]
    allowed = [c for c in counts if c + 256 <= hard]
    for c in counts:
        if c not in allowed:
            print(f"N = {c}: skipped, the file limit is {hard}")

    room = [] if args.default_limits else ["--max-connections", str(max(allowed) + 64)]
    servers = [HeldServer("build", args.bin_dir, room)]
    if args.base:
        servers.append(HeldServer("base", args.base, []))
    results = {(s.name, c): ([], []) for s in servers for c in allowed}
    try:
        for r in range(args.rounds):
            for c in allowed:
                for s in servers if r % 2 == 0 else reversed(servers):
                    times, held = measure(s, c, args.samples)
                    results[(s.name, c)][0].extend(times)
                    results[(s.name, c)][1].extend(held)
    finally:
        for s in servers:
            s.stop()

    for c in allowed:
        for s in servers:
            times, held = results[(s.name, c)]
            print(f"N = {c:>5}, {s.name}: one request in {shown(statistics.median(times))} "
                  f"(min {shown(min(times))}, max {shown(max(times))}, {len(times)} requests); "
                  f"connections the server held as each was asked: median {int(statistics.median(held))}, "
                  f"{min(held)} to {max(held)}")


if __name__ == "__main__":
    main()
