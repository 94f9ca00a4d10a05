#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The explorer page's speed in headless Chromium, as a user meets it:

  first screen  from navigation to the page's own first screen complete
                (trapshade's first method and preset, iterations by auto;
                every full tile loaded), the browser's cache off, so the
                page, its scripts and Leaflet are fetched and parsed anew;
  zoom step     from one zoom step in to the new screen complete, at a
                width of 1e-12 in seahorse valley (dimshade method 2, the
                view the page's seahorse zoom passes, iterations by auto).

  explorer_page_bench.py BIN_DIR [--threads N] [--rounds N] [--size WxH] [--base BIN_DIR]

Each round starts a server of its own on a free loopback port, so that no
tile comes from a cache, and warms it with a tile of another view (its
workers load their plug-in instances at their first tile); the viewport
is WxH (1400x900). The figures are medians over the rounds, with their
spread, and the server's CPU time for each (on fewer cores than workers,
what bounds the time more workers would take). With --base, a second build's server takes its turn in each round,
in alternating order, for its own first screen (the zoom step needs
maxiter auto, which a build without it does not have).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait

from serve_bench import Server, cpu_seconds

TIMEOUT = 120
SEAHORSE = "?plugin=dimshade&method=2&center=-0.743643887037151,0.131825904205330&view-width={width}"
# Every change of the page's "tiles loaded" mark, with the page's clock.
LOAD_MARKS = """
window.__loads = [];
new MutationObserver(() => {
  const body = document.body, mark = body && body.dataset.loaded;
  if (mark && (!window.__loads.length || window.__loads[window.__loads.length - 1][1] !== mark))
    window.__loads.push([performance.now(), mark]);
}).observe(document, {attributes: true, subtree: true, attributeFilter: ['data-loaded']});
"""


class PageServer(Server):
    def __init__(self, bin_dir, threads):
        super().__init__(bin_dir, threads, stderr=subprocess.DEVNULL)
        # Another view's tile: the workers load their instances of both plug-ins.
        for plugin in ("trapshade", "dimshade"):
            self.client.get(f"/api/tile/1/0/0.png?plugin={plugin}&method=1&maxiter=20&center=3,3&range=0,1")


def browser(scratch, size, performance_log=False):
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for flag in ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", f"--window-size={size[0]},{size[1] + 200}",
                 "--user-data-dir=" + os.path.join(scratch, "profile")]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    if performance_log: # the network's events, headers included
        options.set_capability("goog:loggingPrefs", {"performance": "ALL"})
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": size[0], "height": size[1], "deviceScaleFactor": 1, "mobile": False})
    driver.execute_cdp_cmd("Network.enable", {})
    driver.execute_cdp_cmd("Network.setCacheDisabled", {"cacheDisabled": True})
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": LOAD_MARKS})
    return driver


def loads(driver):
    return driver.execute_script("return window.__loads || []")


def first_screen(driver, url):
    """Milliseconds from navigation to the first screen's tiles all loaded."""
    driver.get("about:blank")
    driver.get(url)
    marks = WebDriverWait(driver, TIMEOUT, 0.02).until(loads)
    tiles = driver.execute_script(
        "return [...document.querySelectorAll('.leaflet-layer img.leaflet-tile-loaded')]"
        ".filter(i => i.closest('.leaflet-layer').style.zIndex === '2').length")
    return marks[0][0], tiles


def zoom_step(driver, server):
    """Milliseconds from a zoom step to 1e-12 to the new screen complete,
    the limit auto chose, and the server's CPU seconds for the step."""
    driver.get("about:blank")
    driver.get(server.url + SEAHORSE.format(width=repr(2e-12)))
    WebDriverWait(driver, TIMEOUT, 0.02).until(loads)
    before = len(loads(driver))
    cpu = cpu_seconds(server.pid)
    start = driver.execute_script("const t = performance.now(); map.setZoom(map.getZoom() + 1); return t;")
    marks = WebDriverWait(driver, TIMEOUT, 0.02).until(lambda d: loads(d)[before:] or False)
    cpu = cpu_seconds(server.pid) - cpu
    maxiter = driver.find_element("id", "resolved").text[2:]
    return marks[0][0] - start, maxiter, cpu


def spread(values):
    return f"median {statistics.median(values):.0f} ms, min {min(values):.0f}, max {max(values):.0f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("bin_dir")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--size", default="1400x900")
    parser.add_argument("--base")
    args = parser.parse_args()
    size = tuple(int(v) for v in args.size.split("x"))
    scratch = "/tmp/orbitshade-page-bench-%d" % os.getpid()
    os.makedirs(scratch)
    driver = browser(scratch, size)
    builds = [("this build", args.bin_dir)] + ([("base", args.base)] if args.base else [])
    first = {name: [] for name, _ in builds}
    first_cpu = {name: [] for name, _ in builds}
    zoom, zoom_cpu = [], []
    try:
        for round_ in range(args.rounds):
            order = builds if round_ % 2 == 0 else builds[::-1]
            for name, bin_dir in order:
                server = PageServer(bin_dir, args.threads)
                try:
                    cpu = cpu_seconds(server.pid)
                    ms, tiles = first_screen(driver, server.url)
                    first[name].append(ms)
                    first_cpu[name].append(cpu_seconds(server.pid) - cpu)
                    line = (f"round {round_ + 1} {name}: first screen {ms:.0f} ms ({tiles} tiles, "
                            f"{first_cpu[name][-1]:.2f} s server CPU)")
                    if name == "this build":
                        ms, maxiter, cpu = zoom_step(driver, server)
                        zoom.append(ms)
                        zoom_cpu.append(cpu)
                        line += f", zoom step {ms:.0f} ms (maxiter {maxiter}, {cpu:.2f} s server CPU)"
                    print(line, flush=True)
                finally:
                    server.stop()
    finally:
        driver.quit()
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"first screen at {size[0]}x{size[1]}, {args.threads} workers:")
    for name, _ in builds:
        print(f"  {name}: {spread(first[name])}; server CPU median {statistics.median(first_cpu[name]):.2f} s")
    if args.base:
        ratios = [b / a for a, b in zip(first["this build"], first["base"])]
        print(f"  base / this build, paired: median {statistics.median(ratios):.2f}, "
              f"min {min(ratios):.2f}, max {max(ratios):.2f}")
    print(f"zoom step to 1e-12 in seahorse valley: {spread(zoom)}; server CPU median "
          f"{statistics.median(zoom_cpu):.2f} s")


if __name__ == "__main__":
    main()
