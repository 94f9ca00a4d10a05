#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The explorer's speed: the time to fill a 1600x1000 view at the default
settings (the page's start: trapshade row 1 with its preset) with tiles
fetched as a browser does (6 connections), and tile throughput against
`orbitshade render` throughput of the same pixels.

  serve_bench.py BIN_DIR [--threads N] [--runs N]

Every run asks for tiles the server has not cached (a fresh maxiter each
time, one above the preset's), so it measures rendering, not the cache.
"""
import argparse
import json
import os
import re
import subprocess
import tempfile
import time
import urllib.request
from concurrent.futures import ThreadPoolExecutor

SUMMARY = re.compile(r"in ([\d.]+) s with (\d+) threads?: ([\d.]+) Mpixel/s")
TILE = 256
LEVEL = 3                   # the page's base level 4 square is 4 wide; level 3 covers 1600 px with 7 tiles
VIEW_WIDTH = 4.0            # of the level-0 square, as the page starts
CENTER = (-0.6, 0.0)
COLUMNS, ROWS = 7, 4        # the tiles a 1600x1000 view touches at most


def preset(url):
    """The settings the page starts trapshade row 1 with, but the view."""
    with urllib.request.urlopen(url + "api/plugins") as res:
        plugins = json.load(res)["plugins"]
    method = next(p for p in plugins if p["name"] == "trapshade")["methods"][1]
    settings = (method["preset"] or {}).get("settings", {})
    return {k: v for k, v in settings.items() if k not in ("center", "view-width", "maxiter")}


def tiles(url, settings, maxiter):
    side = 1 << LEVEL
    x0, y0 = (side - COLUMNS) // 2, (side - ROWS) // 2
    query = (f"plugin=trapshade&method=1&maxiter={maxiter}&center={CENTER[0]},{CENTER[1]}"
             f"&view-width={VIEW_WIDTH}&range=0,2" + "".join(f"&{k}={v}" for k, v in settings.items()))
    paths = [f"{url}api/tile/{LEVEL}/{x}/{y}.png?{query}"
             for y in range(y0, y0 + ROWS) for x in range(x0, x0 + COLUMNS)]

    def get(path):
        while True:
            with urllib.request.urlopen(path) as res:
                if res.status == 200:
                    return len(res.read())
            time.sleep(0.05)

    start = time.perf_counter()
    with ThreadPoolExecutor(6) as pool:
        list(pool.map(get, paths))
    return time.perf_counter() - start


def render(bin_dir, settings, threads, maxiter):
    # The same plane region and pixel size as the tiles, as one picture.
    width, height = COLUMNS * TILE, ROWS * TILE
    view_width = VIEW_WIDTH * width / (TILE << LEVEL)
    side = 1 << LEVEL
    x0, y0 = (side - COLUMNS) // 2, (side - ROWS) // 2
    scale = VIEW_WIDTH / (TILE << LEVEL)
    center_re = CENTER[0] + ((x0 * TILE + width / 2) - (TILE << LEVEL) / 2) * scale
    center_im = CENTER[1] - ((y0 * TILE + height / 2) - (TILE << LEVEL) / 2) * scale
    out = os.path.join(tempfile.gettempdir(), f"orbitshade-serve-bench-{os.getpid()}.png")
    r = subprocess.run([os.path.join(bin_dir, "orbitshade"), "render",
                        os.path.join(bin_dir, "trapshade.so"), "--preset", "none", "-m", "1",
                        "--maxiter", str(maxiter),
                        "--center", str(center_re), str(center_im), "--view-width", str(view_width),
                        "--width", str(width), "--height", str(height), "--range", "0", "2",
                        "-j", str(threads), "--progress", "never", "-o", out]
                       + [a for k, v in settings.items() for a in ["--" + k] + v.split(",")],
                       capture_output=True, text=True, check=True)
    os.remove(out)
    seconds = float(SUMMARY.search(r.stderr).group(1))
    return seconds, width * height


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    server = subprocess.Popen([os.path.join(args.bin_dir, "orbitshade"), "serve", "--listen", "127.0.0.1:0",
                               "-j", str(args.threads)], stdout=subprocess.PIPE, text=True)
    try:
        url = server.stdout.readline().strip()
        settings = preset(url)
        fill = min(tiles(url, settings, 301 + run) for run in range(args.runs))
        rendered = min(render(args.bin_dir, settings, args.threads, 301 + run) for run in range(args.runs))
    finally:
        server.terminate()
        server.wait()
    pixels = COLUMNS * ROWS * TILE * TILE
    tile_rate = pixels / fill / 1e6
    render_rate = rendered[1] / rendered[0] / 1e6
    print(f"fill a 1600x1000 view ({COLUMNS * ROWS} tiles of level {LEVEL}, 6 connections, "
          f"{args.threads} workers): {fill:.3f} s")
    print(f"tiles {tile_rate:.2f} Mpixel/s, render {render_rate:.2f} Mpixel/s of the same pixels: "
          f"ratio {tile_rate / render_rate:.2f} (goal >= 0.9)")


if __name__ == "__main__":
    main()
