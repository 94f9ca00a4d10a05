#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The explorer's speed: the time to fill a 1600x1000 view at the default
settings (the page's start: trapshade row 1 with its preset) with tiles
fetched as a browser does, and tile throughput against `orbitshade render`
throughput of the same pixels.

  serve_bench.py BIN_DIR [--threads N] [--rounds N] [--connections N] [--base BIN_DIR]
                 [--deep WIDTH]

One server runs for the whole benchmark, on a free loopback port. Each round
fills the view with tiles and renders the same plane region at the same
pixel size as one picture, in alternating order, with a maxiter of its own
(one above the preset's and up), so that no tile comes from the cache and
both halves of a round do the same work. Both halves end in PNG: the tiles
as the browser receives them (over keep-alive connections, 6 as a browser
opens to one host), the picture as the file `render` writes; both use the
fixed colour range the page takes from /api/range, so neither runs a
preview. The render's time is its own summary's, which starts once the
process has loaded the plug-in and ends with the file written: the server's
workers are loaded once, at its first tile. The figure is the median ratio
over the rounds, with its spread.

Last, the fixed cost of a tile: the server's CPU time per tile of a view
that costs almost nothing to compute (maxiter 2, one sample a pixel; three
times 300 distinct tiles), less the CPU time `render` takes for as many
pixels of that view as one picture: what a tile costs beyond its pixels.

With --deep, the view is a square WIDTH wide at a boundary point given to
40 digits, where doubles no longer resolve it below about 1e-11: its tiles
run the perturbed loop, and each round's new maxiter makes each level need a
new reference orbit.

With --base, a second server, of another build, fills the same views in the
same rounds, each half of a round taking its turn to go first, and the
trivial tiles in turn too: the fill times of the two builds are paired.
"""
import argparse
import decimal
import http.client
import json
import os
import re
import statistics
import subprocess
import tempfile
import threading
import time
import urllib.parse

SUMMARY = re.compile(r"in ([\d.]+) s with (\d+) threads?: ([\d.]+) Mpixel/s")
TILE = 256
LEVEL = 3                   # the page's base level 4 square is 4 wide; level 3 covers 1600 px with 7 tiles
VIEW_WIDTH = 4.0            # of the level-0 square, as the page starts
CENTER = ("-0.6", "0")
# The explorer API test's deep centre.
DEEP_CENTER = ("-0.2281554936539618192145720140991260067374", "1.1151425080399373597457646363150140681888")
COLUMNS, ROWS = 7, 4        # the tiles a 1600x1000 view touches at most
SCREEN = (1600, 1000)
TIMEOUT = 120               # seconds any one request may take


class Client:
    """Keep-alive connections to the server, one per thread, as a browser keeps them."""

    def __init__(self, url):
        parts = urllib.parse.urlsplit(url)
        self.host, self.port = parts.hostname, parts.port
        self.local = threading.local()

    def get(self, path):
        for _ in range(1000):
            connection = getattr(self.local, "connection", None)
            if connection is None:
                connection = self.local.connection = http.client.HTTPConnection(
                    self.host, self.port, timeout=TIMEOUT)
            try:
                connection.request("GET", path)
                res = connection.getresponse()
                body = res.read()
            except (http.client.HTTPException, ConnectionError):
                connection.close()
                self.local.connection = None  # the server closed an idle connection: open another
                continue
            if res.status == 200:
                return body
            if res.status != 503:
                raise RuntimeError(f"{path}: {res.status} {body[:200]!r}")
            time.sleep(0.05)
        raise RuntimeError(f"{path}: the server stayed busy")

    def close(self):
        connection = getattr(self.local, "connection", None)
        if connection is not None:
            connection.close()


def preset(client):
    """The settings the page starts trapshade row 1 with, but the view."""
    plugins = json.loads(client.get("/api/plugins"))["plugins"]
    method = next(p for p in plugins if p["name"] == "trapshade")["methods"][1]
    settings = (method["preset"] or {}).get("settings", {})
    return {k: v for k, v in settings.items() if k not in ("center", "view-width", "maxiter", "range")}


def query(settings, maxiter, colour_range=None):
    items = {"plugin": "trapshade", "method": "1", "maxiter": str(maxiter),
             "center": f"{CENTER[0]},{CENTER[1]}", "view-width": repr(VIEW_WIDTH), **settings}
    if colour_range is not None:
        items["range"] = f"{colour_range[0]!r},{colour_range[1]!r}"
    return "&".join(f"{k}={urllib.parse.quote(v, safe=',')}" for k, v in items.items())


def screen_range(client, settings, maxiter):
    """The range the page fixes for the screen: a preview of what it shows."""
    # The screen shows the level-3 square's middle 1600 pixels: 1600/2048 of its width.
    width = VIEW_WIDTH * SCREEN[0] / (TILE << LEVEL)
    q = query({**settings, "view-width": repr(width), "width": str(SCREEN[0]), "height": str(SCREEN[1])},
              maxiter)
    return json.loads(client.get("/api/range?" + q))["range"]


def first_tile():
    side = 1 << LEVEL
    return (side - COLUMNS) // 2, (side - ROWS) // 2


def cpu_seconds(pid):
    """The user and system time a process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def fill(client, connections, settings, maxiter, colour_range):
    """Seconds to fetch every tile of the view over `connections` connections."""
    x0, y0 = first_tile()
    q = query(settings, maxiter, colour_range)
    paths = [f"/api/tile/{LEVEL}/{x}/{y}.png?{q}"
             for y in range(y0, y0 + ROWS) for x in range(x0, x0 + COLUMNS)]
    # Nearest the centre first, as the page asks.
    paths.sort(key=lambda p: abs(int(p.split("/")[4]) - (x0 + COLUMNS / 2 - 0.5)) +
               abs(int(p.split("/")[5].split(".")[0]) - (y0 + ROWS / 2 - 0.5)))
    lock = threading.Lock()
    failures = []

    def worker():
        try:
            while True:
                with lock:
                    if not paths:
                        return
                    path = paths.pop(0)
                client.get(path)
        except Exception as e:  # reported after the join
            failures.append(e)

    start = time.perf_counter()
    threads = [threading.Thread(target=worker) for _ in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    seconds = time.perf_counter() - start
    if failures:
        raise failures[0]
    return seconds


TRIVIAL_TILES = 300          # 20 x 15 tiles of level 6


def trivial_render_cpu(bin_dir, threads):
    """Render's CPU milliseconds per tile's worth of pixels of the trivial view."""
    with tempfile.TemporaryDirectory(prefix="orbitshade-serve-bench-") as tmp:
        before = os.times()
        subprocess.run([os.path.join(bin_dir, "orbitshade"), "render", os.path.join(bin_dir, "trapshade.so"),
                        "--preset", "none", "-m", "1", "--maxiter", "2", "--center", "-0.6", "0",
                        "--view-width", "4", "--width", str(20 * TILE), "--height", str(TRIVIAL_TILES // 20 * TILE),
                        "--range", "0", "2", "-j", str(threads), "--progress", "never",
                        "-o", os.path.join(tmp, "trivial.png")], check=True, capture_output=True, timeout=TIMEOUT)
        after = os.times()
    cpu = after.children_user + after.children_system - before.children_user - before.children_system
    return cpu / TRIVIAL_TILES * 1e3


def fixed_cost(client, pid, connections, first=0):
    """Server CPU milliseconds and wall milliseconds per tile of a trivial view."""
    tiles = TRIVIAL_TILES
    side = 1 << 6
    q = "plugin=trapshade&method=1&maxiter=2&center=-0.6,0&view-width=4&range=0,2"
    paths = [f"/api/tile/6/{i % side}/{i // side}.png?{q}" for i in range(first, first + tiles)]
    lock = threading.Lock()

    def worker():
        while True:
            with lock:
                if not paths:
                    return
                path = paths.pop()
            client.get(path)

    before, start = cpu_seconds(pid), time.perf_counter()
    threads = [threading.Thread(target=worker) for _ in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return (cpu_seconds(pid) - before) / tiles * 1e3, (time.perf_counter() - start) / tiles * 1e3


def render(bin_dir, settings, threads, maxiter, colour_range):
    """The render's own seconds for the tiles' region as one picture, and the
    process's CPU seconds."""
    width, height = COLUMNS * TILE, ROWS * TILE
    view_width = VIEW_WIDTH * width / (TILE << LEVEL)
    x0, y0 = first_tile()
    # The region's centre in decimals, exact to far below a deep view's pixel.
    with decimal.localcontext() as context:
        context.prec = 80
        scale = decimal.Decimal(repr(VIEW_WIDTH)) / (TILE << LEVEL)
        center_re = format(decimal.Decimal(CENTER[0]) + ((x0 * TILE + width // 2) - (TILE << LEVEL) // 2) * scale, "f")
        center_im = format(decimal.Decimal(CENTER[1]) - ((y0 * TILE + height // 2) - (TILE << LEVEL) // 2) * scale, "f")
    with tempfile.TemporaryDirectory(prefix="orbitshade-serve-bench-") as tmp:
        before = os.times()
        r = subprocess.run([os.path.join(bin_dir, "orbitshade"), "render",
                            os.path.join(bin_dir, "trapshade.so"), "--preset", "none", "-m", "1",
                            "--maxiter", str(maxiter),
                            "--center", center_re, center_im, "--view-width", repr(view_width),
                            "--width", str(width), "--height", str(height),
                            "--range", repr(colour_range[0]), repr(colour_range[1]),
                            "-j", str(threads), "--progress", "never", "-o", os.path.join(tmp, "view.png")]
                           + [a for k, v in settings.items() for a in ["--" + k] + v.split(",")],
                           capture_output=True, text=True, timeout=TIMEOUT)
        after = os.times()
    if r.returncode != 0:
        raise RuntimeError("render failed: " + r.stderr)
    cpu = after.children_user + after.children_system - before.children_user - before.children_system
    return float(SUMMARY.search(r.stderr).group(1)), cpu


def spread(values):
    return f"median {statistics.median(values):.3f}, min {min(values):.3f}, max {max(values):.3f}"


def serving_pid(pid):
    """The process of `orbitshade serve` (`pid`) that serves: it runs its
    server in a child process, started again after a plug-in crash, and
    that child's CPU, memory and sockets are the server's."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            children = f.read().split()
    except OSError:
        children = []
    return int(children[0]) if children else pid


class Server:
    """`orbitshade serve` of a build on a free loopback port, until stop()."""

    def __init__(self, bin_dir, threads, more=(), stderr=None):
        self.process = subprocess.Popen([os.path.join(bin_dir, "orbitshade"), "serve", "--listen",
                                         "127.0.0.1:0", "-j", str(threads), *more], stdout=subprocess.PIPE,
                                        stderr=stderr, text=True)
        self.client = None
        self.url = self.process.stdout.readline().strip()
        if not self.url.startswith("http://127.0.0.1:"):
            self.stop()
            raise RuntimeError(f"the server did not start: {self.url!r}")
        self.client = Client(self.url)
        self.port = self.client.port
        self.pid = serving_pid(self.process.pid)

    def fill(self, connections, settings, maxiter, colour_range):
        """Seconds and server CPU seconds of a fill."""
        before = cpu_seconds(self.pid)
        seconds = fill(self.client, connections, settings, maxiter, colour_range)
        return seconds, cpu_seconds(self.pid) - before

    def stop(self):
        if self.client is not None:
            self.client.close()
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir")
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)),
                        help="workers of the server and of the render (default: the usable cores)")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--connections", type=int, default=6)
    parser.add_argument("--base", metavar="BIN_DIR",
                        help="another build's bin directory, whose server fills the same views in the same rounds")
    parser.add_argument("--deep", type=float, metavar="WIDTH",
                        help="fill a view this wide at a boundary point instead of the page's start")
    args = parser.parse_args()
    global CENTER, VIEW_WIDTH
    if args.deep is not None:
        CENTER, VIEW_WIDTH = DEEP_CENTER, args.deep
    servers = []
    try:
        servers.append(Server(args.bin_dir, args.threads))
        if args.base:
            servers.append(Server(args.base, args.threads))
        client = servers[0].client
        settings = preset(client)
        start = time.perf_counter()
        colour_range = screen_range(client, settings, 301)
        range_seconds = time.perf_counter() - start
        # Unmeasured: the workers load their plug-in instances, the page cache warms.
        for server in servers:
            server.fill(args.connections, settings, 300, colour_range)
        render(args.bin_dir, settings, args.threads, 300, colour_range)
        fills = [[] for _ in servers]
        fill_cpu = [[] for _ in servers]
        renders, render_cpu, ratios = [], [], []

        def tiles_half(index):
            def half(maxiter):
                seconds, cpu = servers[index].fill(args.connections, settings, maxiter, colour_range)
                fills[index].append(seconds)
                fill_cpu[index].append(cpu)
            return half

        def render_half(maxiter):
            seconds, cpu = render(args.bin_dir, settings, args.threads, maxiter, colour_range)
            renders.append(seconds)
            render_cpu.append(cpu)

        halves = [tiles_half(i) for i in range(len(servers))] + [render_half]
        for r in range(args.rounds):
            # Each half goes first in turn.
            for k in range(len(halves)):
                halves[(r + k) % len(halves)](301 + r)
            ratios.append(renders[-1] / fills[0][-1])
        fixed = [[] for _ in servers]
        for r in range(3):
            for k in range(len(servers)):
                i = (r + k) % len(servers)
                fixed[i].append(fixed_cost(servers[i].client, servers[i].pid, args.connections,
                                           first=TRIVIAL_TILES * r))
        trivial_render = trivial_render_cpu(args.bin_dir, args.threads)
    finally:
        for server in servers:
            server.stop()
    pixels = COLUMNS * ROWS * TILE * TILE
    print(f"{args.rounds} rounds, tiles and render in alternating order, {args.threads} workers, "
          f"{args.connections} connections")
    print(f"the page's range for the screen (/api/range, once): {range_seconds:.3f} s")
    where = f"{VIEW_WIDTH!r} wide at a boundary point" if args.deep is not None else "the page's start"
    print(f"fill a 1600x1000 view of {where} ({COLUMNS * ROWS} tiles of level {LEVEL}): "
          f"seconds {spread(fills[0])}")
    print(f"render of the same {pixels / 1e6:.2f} Mpixel: seconds {spread(renders)}")
    print(f"tiles {pixels / statistics.median(fills[0]) / 1e6:.2f} Mpixel/s, "
          f"render {pixels / statistics.median(renders) / 1e6:.2f} Mpixel/s (medians)")
    print(f"CPU seconds: server during the fill {spread(fill_cpu[0])}; render process {spread(render_cpu)}")
    print(f"ratio of tile to render throughput, per round: {' '.join(f'{x:.2f}' for x in ratios)}")
    print(f"ratio {spread(ratios)} (goal >= 0.9)")

    def trivial(costs):
        cpu = statistics.median(c[0] for c in costs)
        wall = statistics.median(c[1] for c in costs)
        return (f"{cpu:.2f} ms server CPU, so {cpu - trivial_render:.2f} ms fixed cost; "
                f"{wall:.2f} ms wall per tile over {args.connections} connections")

    print(f"a trivial tile (maxiter 2, 1 sample a pixel; render: {trivial_render:.2f} ms CPU for its pixels): "
          f"{trivial(fixed[0])}")
    if args.base:
        print(f"base fill: seconds {spread(fills[1])}; server CPU {spread(fill_cpu[1])}")
        print(f"fill time, this build over the base, per round: "
              f"{spread([a / b for a, b in zip(fills[0], fills[1])])}")
        print(f"base trivial tile: {trivial(fixed[1])}")


if __name__ == "__main__":
    main()
