#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What a move costs in the explorer, in headless Chromium, at a width of
1e-12 in seahorse valley (dimshade method 2 with its preset, iterations by
auto), as a user makes it:

  zoom step      one zoom step in: milliseconds to the new screen complete,
                 to its first full tile and to every tile's first paint
                 from the level before's samples (nan: none asked), the
                 server's CPU seconds, and the tiles asked of levels other
                 than the new one (tiles the screen never shows);
  zoom out       two levels out from there, where the old pixels cover a
                 quarter of the screen's width: milliseconds to the whole
                 screen shown at a quarter of its resolution or finer (every
                 new tile's pass of blocks of 4, a finer one or the tile
                 itself in; for a build without passes, the screen
                 complete), and to its first full tile;
  colour change  a new palette on that screen: milliseconds to complete,
                 the server's CPU seconds (its share of the zoom step's) and
                 the tiles that ran orbits;
  screen render  `orbitshade render` of the screen's own pixels at the same
                 settings (the page's command): its CPU seconds, against
                 which the zoom step's are set;

and the server's peak resident memory after both.

  explorer_moves_bench.py BIN_DIR [--threads N] [--rounds N] [--size WxH] [--base BIN_DIR] [--view QUERY]

Each round starts a server of its own on a free loopback port, warmed as
explorer_page_bench.py warms it; with --base a second build takes its turn
in each round, in alternating order, and the figures are paired.
"""
import argparse
import json
import os
import resource
import shlex
import shutil
import statistics
import subprocess
import urllib.parse

from selenium.webdriver.support.ui import Select, WebDriverWait

from explorer_page_bench import SEAHORSE, TIMEOUT, PageServer, browser, loads
from serve_bench import cpu_seconds


def tile_log(driver):
    """The tiles asked since the last call, as (level, iterations header)."""
    tiles = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] != "Network.responseReceived":
            continue
        response = message["params"]["response"]
        path = urllib.parse.urlsplit(response["url"]).path
        if path.startswith("/api/tile/"):
            headers = {k.lower(): v for k, v in response["headers"].items()}
            tiles.append((int(path.split("/")[3]), headers.get("x-tile-iterations")))
    return tiles


def settled(driver, before):
    return WebDriverWait(driver, TIMEOUT, 0.01).until(lambda d: loads(d)[before:] or False)[0][0]


def moves(driver, server, view):
    """The zoom step's and the colour change's figures, and the command
    that renders the screen after them."""
    driver.get("about:blank")
    driver.get(server.url + view)
    WebDriverWait(driver, TIMEOUT, 0.02).until(loads)
    z = driver.execute_script("return map.getZoom()")
    tile_log(driver)
    before, cpu = len(loads(driver)), cpu_seconds(server.pid)
    start = driver.execute_script("performance.clearResourceTimings(); const t = performance.now();"
                                  " map.setZoom(map.getZoom() + 1); return t;")
    zoom_ms = settled(driver, before) - start
    zoom_cpu = cpu_seconds(server.pid) - cpu
    stray = sum(1 for level, _ in tile_log(driver) if level != z + 1)
    # When the new level's first full tile came, and its first paints from
    # the level before's samples (pass=kept) had all come, if asked.
    ends = driver.execute_script(
        "return performance.getEntriesByType('resource').filter(e => e.name.includes('/api/tile/'))"
        ".map(e => [e.name.includes('pass=kept'), e.name.includes('pass='), e.responseEnd])")
    first_tile_ms = min((end for _, passed, end in ends if not passed), default=float("nan")) - start
    painted_ms = max((end for kept, _, end in ends if kept), default=float("nan")) - start

    palette = Select(driver.find_element("name", "palette"))
    other = next(o.get_attribute("value") for o in palette.options if not o.is_selected())
    before, cpu = len(loads(driver)), cpu_seconds(server.pid)
    # From the page's own change event: the driver's clicks take time of their own.
    driver.execute_script("panel.addEventListener('change', () => { window.__changed = performance.now(); },"
                          " {capture: true, once: true})")
    palette.select_by_value(other)
    colour_ms = settled(driver, before) - driver.execute_script("return window.__changed")
    colour_cpu = cpu_seconds(server.pid) - cpu
    iterated = sum(1 for _, iterations in tile_log(driver) if iterations != "0")
    command = WebDriverWait(driver, TIMEOUT, 0.05).until(
        lambda d: d.find_element("id", "command").get_attribute("value") or False)
    out = zoom_out(driver, z - 1)
    return {"zoom_ms": zoom_ms, "zoom_cpu": zoom_cpu, "stray": stray, "first_tile_ms": first_tile_ms,
            "painted_ms": painted_ms, "colour_ms": colour_ms,
            "colour_cpu": colour_cpu, "iterated": iterated, "command": command, "rss_mb": peak_rss_mb(server.pid),
            **out}


def zoom_out(driver, level):
    """Two levels out, to `level`: when the whole screen showed the new view
    at a quarter of its resolution or finer, and when its first full tile
    came, in milliseconds from the gesture."""
    before = len(loads(driver))
    start = driver.execute_script("performance.clearResourceTimings(); const t = performance.now();"
                                  " map.setZoom(map.getZoom() - 2); return t;")
    out_ms = settled(driver, before) - start
    ends = driver.execute_script(
        "return performance.getEntriesByType('resource').filter(e => e.name.includes('/api/tile/' + arguments[0] + '/'))"
        ".map(e => [e.name.split('?')[0] + (new URL(e.name).searchParams.get('crop') || ''),"
        " new URL(e.name).searchParams.get('pass'), e.responseEnd])", level)
    covered = {}
    for tile, step, end in ends:
        if step is None or step == "kept" or int(step) <= 4:
            covered[tile] = min(covered.get(tile, float("inf")), end)
    return {"out_ms": out_ms, "covered_ms": max(covered.values(), default=float("nan")) - start,
            "out_first_tile_ms": min((end for _, step, end in ends if step is None), default=float("nan")) - start}


def peak_rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) / 1024


def render_cpu(bin_dir, command, threads, scratch):
    """CPU seconds of the page's command, the screen's own pixels."""
    args = shlex.split(command)[1:] + ["-o", os.path.join(scratch, "screen.png"), "-q", "-j", str(threads)]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run([os.path.join(bin_dir, "orbitshade")] + args, check=True, timeout=600)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime


def median(values):
    return statistics.median(values) if values else float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("bin_dir")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--size", default="1400x900")
    parser.add_argument("--base")
    parser.add_argument("--view", default=SEAHORSE.format(width=repr(2e-12)),
                        help="the page's query to start from (the seahorse valley view)")
    args = parser.parse_args()
    size = tuple(int(v) for v in args.size.split("x"))
    scratch = "/tmp/orbitshade-moves-bench-%d" % os.getpid()
    os.makedirs(scratch)
    driver = browser(scratch, size, performance_log=True)
    builds = [("this build", args.bin_dir)] + ([("base", args.base)] if args.base else [])
    runs = {name: [] for name, _ in builds}
    try:
        for round_ in range(args.rounds):
            for name, bin_dir in builds if round_ % 2 == 0 else builds[::-1]:
                server = PageServer(bin_dir, args.threads)
                try:
                    r = moves(driver, server, args.view)
                finally:
                    server.stop()
                r["render_cpu"] = render_cpu(bin_dir, r["command"], args.threads, scratch)
                runs[name].append(r)
                print(f"round {round_ + 1} {name}: zoom step {r['zoom_ms']:.0f} ms (first full tile "
                      f"{r['first_tile_ms']:.0f} ms, first paint {r['painted_ms']:.0f} ms), {r['zoom_cpu']:.2f} s CPU, "
                      f"{r['stray']} tiles of other levels; colour change {r['colour_ms']:.0f} ms, "
                      f"{r['colour_cpu']:.2f} s CPU, {r['iterated']} tiles ran orbits; zoom out {r['out_ms']:.0f} ms "
                      f"(whole screen at 1/4 {r['covered_ms']:.0f} ms, first full tile {r['out_first_tile_ms']:.0f} ms); "
                      f"screen render "
                      f"{r['render_cpu']:.2f} s CPU; server peak RSS {r['rss_mb']:.0f} MB", flush=True)
    finally:
        driver.quit()
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"{args.view} one level in, {size[0]}x{size[1]}, {args.threads} workers, medians of {args.rounds}:")
    for name, _ in builds:
        m = lambda key: median([r[key] for r in runs[name]])
        print(f"  {name}: zoom step {m('zoom_ms'):.0f} ms (first full tile {m('first_tile_ms'):.0f} ms, "
              f"first paint {m('painted_ms'):.0f} ms), {m('zoom_cpu'):.2f} s CPU "
              f"({median([r['zoom_cpu'] / r['render_cpu'] for r in runs[name]]):.2f}x the screen's render), "
              f"{m('stray'):.0f} stray tiles; colour change {m('colour_ms'):.0f} ms, {m('colour_cpu'):.2f} s CPU "
              f"({100 * median([r['colour_cpu'] / r['zoom_cpu'] for r in runs[name]]):.1f}% of the zoom step's), "
              f"{m('iterated'):.0f} tiles ran orbits; zoom out two levels {m('out_ms'):.0f} ms (whole screen "
              f"at 1/4 {m('covered_ms'):.0f} ms, first full tile {m('out_first_tile_ms'):.0f} ms); "
              f"server peak RSS {m('rss_mb'):.0f} MB")
    if args.base:
        for key, what in (("zoom_cpu", "zoom step CPU"), ("colour_ms", "colour change time"),
                          ("colour_cpu", "colour change CPU"), ("first_tile_ms", "zoom step's first full tile"),
                          ("covered_ms", "zoom out's whole screen at 1/4"),
                          ("out_first_tile_ms", "zoom out's first full tile")):
            ratios = [b[key] / a[key] for a, b in zip(runs["this build"], runs["base"]) if a[key] > 0]
            if ratios:
                print(f"  base / this build, {what}, paired: median {median(ratios):.2f}, "
                      f"min {min(ratios):.2f}, max {max(ratios):.2f}")


if __name__ == "__main__":
    main()
