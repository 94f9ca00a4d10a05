#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The explorer against attack tools: slowhttptest in each of its modes
(slow headers, slow body, ranges, slow reading with pipelined requests),
clients that send many overlapping ranges and never read, and wrk and ab
loads, each against a server with the default limits, while a
well-behaved client asks for /api/plugins again and again.

  serve_hostile.py BIN_DIR [--connections 4000] [--seconds 20]
                   [--range-clients 120] [--threads 4] [--phases ...]
                   [--quick] [--check]

For each phase the server is new. Every 20 ms the well-behaved client
opens a connection of its own, asks for /api/plugins and closes, as a new
visitor would; its times give the p50, p99 and maximum, and any answer
other than 200 is counted. Every 200 ms the server's resident memory
(/proc) and the kernel's TCP memory for the server's port (ss: each
socket's receive and send queues and its reserve, orphans included) are
read. Once the attack ends, the resident memory is read again 10 s later.

The goals (docs/explorer.md): p99 <= 50 ms and maximum <= 1 s, resident
memory <= 300 MB and back within 20% of its baseline 10 s after, kernel
TCP memory for the port <= 64 MB. --check exits 1 when one is missed;
--quick is the brief run of `make test` (a few hundred connections, a few
seconds a phase), which checks only that every well-behaved request was
answered 200 (and every load's request 2xx), and reports the figures.
"""
import argparse
import http.client
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_bench import Server  # noqa: E402

PROBE_EVERY = 0.02
SAMPLE_EVERY = 0.2
SETTLE = 10.0
TILE = "/api/tile/0/0/0.png?plugin=trapshade&method=6&maxiter=60&cycles=40&range=0.9,1.2"
SKMEM = re.compile(r"skmem:\(r(\d+),rb\d+,t\d+,tb\d+,f(\d+),w(\d+),o(\d+)")


def resident_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def kernel_mb(port):
    """The kernel's memory for the sockets of `port`, the server's side:
    what they have received and not been read, what they hold to send, and
    what they have reserved."""
    out = subprocess.run(["ss", "-tmnHO", "state", "all", f"( sport = :{port} )"], capture_output=True,
                         text=True).stdout
    total = 0
    for match in SKMEM.finditer(out):
        total += sum(int(v) for v in match.groups())
    return total / 2**20


class Probe(threading.Thread):
    """The well-behaved client: a new connection for each request."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.times, self.failures = [], []
        self.running = True

    def run(self):
        while self.running:
            start = time.monotonic()
            try:
                c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
                c.request("GET", "/api/plugins", headers={"Connection": "close"})
                r = c.getresponse()
                r.read()
                c.close()
                if r.status != 200:
                    self.failures.append(str(r.status))
            except OSError as e:
                self.failures.append(type(e).__name__)
            elapsed = time.monotonic() - start
            self.times.append(elapsed)
            time.sleep(max(0.0, PROBE_EVERY - elapsed))


class Sampler(threading.Thread):
    def __init__(self, pid, port):
        super().__init__(daemon=True)
        self.pid, self.port = pid, port
        self.resident, self.kernel = [], []
        self.running = True

    def run(self):
        while self.running:
            self.resident.append(resident_mb(self.pid))
            self.kernel.append(kernel_mb(self.port))
            time.sleep(SAMPLE_EVERY)


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p))] if ordered else float("nan")


class RangeClients:
    """Clients that each ask for the page's script (and a tile) with 900
    overlapping ranges of the whole and never read the answer."""

    def __init__(self, port, count):
        self.sockets = []
        size = len(fetch(port, "/leaflet/leaflet.js"))
        ranges = ",".join([f"0-{size - 1}"] * 900)
        for i in range(count):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", port))
            path = TILE if i % 4 == 3 else "/leaflet/leaflet.js"
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nRange: bytes={ranges}\r\n\r\n".encode())
            self.sockets.append(s)

    def close(self):
        for s in self.sockets:
            s.close()


def burst(port, count):
    """`count` requests at once, so that every handler thread has run."""
    sockets = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        sockets.append(s)
    for s in sockets:
        s.sendall(f"GET /api/plugins HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
    for s in sockets:
        s.settimeout(10)
        while s.recv(65536):
            pass
        s.close()


def fetch(port, path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request("GET", path)
    body = c.getresponse().read()
    c.close()
    return body


def slowhttptest(mode, port, connections, seconds):
    url = f"http://127.0.0.1:{port}/" + ("leaflet/leaflet.js" if mode in "RX" else "api/plugins")
    args = ["slowhttptest", f"-{mode}", "-c", str(connections), "-r", str(max(200, connections // 4)), "-l",
            str(int(seconds)), "-u", url, "-p", "5", "-v", "0"]
    if mode == "H":
        args += ["-i", "2", "-x", "24"]
    elif mode == "B":
        args += ["-i", "2", "-s", "8192", "-x", "24"]
    elif mode == "R":
        args += ["-a", "10", "-b", "3000"]
    elif mode == "X":
        args += ["-k", "5", "-n", "1", "-w", "10", "-y", "40", "-z", "32"]
    return subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def phase(name, bin_dir, threads, attack, seconds):
    """Runs `attack(port)` (which returns a stop function) for `seconds`
    against a new server; the figures of the phase."""
    server = Server(bin_dir, threads, stderr=subprocess.DEVNULL)
    try:
        # Warm: what the first requests allocate for good (the workers'
        # buffers, the handlers' stacks) is in the baseline, not the burst.
        for path in ("/api/plugins", "/leaflet/leaflet.js", TILE):
            fetch(server.port, path)
        burst(server.port, 300)
        time.sleep(1.5)
        baseline = resident_mb(server.pid)
        probe, sampler = Probe(server.port), Sampler(server.pid, server.port)
        sampler.start()
        stop = attack(server.port)
        probe.start()
        time.sleep(seconds)
        probe.running = False
        probe.join()
        stop()
        time.sleep(SETTLE)
        sampler.running = False
        sampler.join()
        after = resident_mb(server.pid)
        times = [t * 1000 for t in probe.times]
        return {
            "phase": name,
            "probes": len(times),
            "failures": len(probe.failures),
            "failed": sorted(set(probe.failures)),
            "p50_ms": statistics.median(times) if times else float("nan"),
            "p99_ms": percentile(times, 0.99),
            "max_ms": max(times) if times else float("nan"),
            "rss_base_mb": baseline,
            "rss_peak_mb": max(sampler.resident),
            "rss_after_mb": after,
            "kernel_peak_mb": max(sampler.kernel),
        }
    finally:
        server.stop()


def load(tool, port, seconds, connections):
    url = f"http://127.0.0.1:{port}/api/plugins"
    if tool == "wrk":
        args = ["wrk", "-t", "2", "-c", str(connections), "-d", f"{int(seconds)}s", url]
    else:
        args = ["ab", "-k", "-q", "-c", str(connections), "-t", str(int(seconds)), "-n", "10000000", url]
    return subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir")
    parser.add_argument("--connections", type=int, default=4000)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--range-clients", type=int, default=120)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--phases", default="slowloris,slow-body,range,slow-read,multi-range,wrk,ab")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    global SETTLE
    if args.quick:
        args.connections, args.seconds, args.range_clients, SETTLE = 300, 2, 30, 1.0
    for tool in ("slowhttptest", "wrk", "ab", "ss"):
        if shutil.which(tool) is None:
            print(f"serve_hostile: {tool} is not installed (scripts/install-deps.sh test)")
            return 77

    modes = {"slowloris": "H", "slow-body": "B", "range": "R", "slow-read": "X"}
    loads = {}

    def attack_of(name):
        if name in modes:
            def start(port):
                tool = slowhttptest(modes[name], port, args.connections, args.seconds + 5)
                return lambda: (tool.terminate(), tool.wait())
            return start
        if name == "multi-range":
            def start(port):
                clients = RangeClients(port, args.range_clients)
                return clients.close
            return start
        def start(port):
            tool = load(name, port, args.seconds, 64)

            def stop():
                loads[name] = tool.communicate()[0]
            return stop
        return start

    results = []
    for name in args.phases.split(","):
        r = phase(name, args.bin_dir, args.threads, attack_of(name), args.seconds)
        if name in loads:
            m = re.search(r"Requests/sec:\s*([\d.]+)|Requests per second:\s*([\d.]+)", loads[name])
            r["load_rps"] = float(next(g for g in m.groups() if g)) if m else float("nan")
            bad = re.search(r"Non-2xx or 3xx responses:\s*(\d+)|Non-2xx responses:\s*(\d+)", loads[name])
            r["load_non2xx"] = int(next(g for g in bad.groups() if g)) if bad else 0
        results.append(r)
        extra = f"  {r['load_rps']:.0f} req/s, {r['load_non2xx']} not 2xx" if "load_rps" in r else ""
        print(f"{name:12s} probes {r['probes']:5d} failed {r['failures']:3d} {','.join(r['failed'])}  "
              f"p50 {r['p50_ms']:6.1f} p99 {r['p99_ms']:6.1f} max {r['max_ms']:7.1f} ms  "
              f"RSS {r['rss_base_mb']:.0f} -> peak {r['rss_peak_mb']:.0f} -> {r['rss_after_mb']:.0f} MB  "
              f"kernel peak {r['kernel_peak_mb']:.1f} MB{extra}", flush=True)

    missed = []
    for r in results:
        # The brief run holds only the answers to account: its figures
        # are reported, never a reason for a test to fail.
        goals = {"answers": r["failures"] == 0 and r.get("load_non2xx", 0) == 0}
        if not args.quick:
            goals.update({
                "maximum": r["max_ms"] <= 1000,
                "p99": r["p99_ms"] <= 50,
                "rss peak": r["rss_peak_mb"] <= 300,
                "rss after": r["rss_after_mb"] <= 1.2 * r["rss_base_mb"],
                "kernel": r["kernel_peak_mb"] <= 64,
            })
        missed += [f"{r['phase']}: {goal}" for goal, met in goals.items() if not met]
    print("goals met" if not missed else "goals missed: " + "; ".join(missed))
    return 1 if missed and (args.check or args.quick) else 0


if __name__ == "__main__":
    sys.exit(main())
