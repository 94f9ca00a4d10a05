#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Where a gesture's time goes in the explorer, in headless Chromium: the
moves of explorer_moves_bench.py (one zoom step in at 1e-12 in seahorse
valley, then two levels out), each as a timeline of its requests, from the
page's own clock (resource timings, milliseconds from the gesture):

  start    the page called fetch
  sent     the browser sent it: after `start` it waited for one of the six
           connections it opens to a server (queued)
  first    the answer's first byte: the server's time, with its queue
  end      its last byte

and for each a tile's level/x/y, its pass, whether it is cropped and its
`order`. The moves' "complete" times are the page's own load marks.

  explorer_gesture_trace.py BIN_DIR [--threads N] [--size WxH] [--view QUERY]
"""
import argparse
import os
import shutil
import time
import urllib.parse

from selenium.webdriver.support.ui import WebDriverWait

from explorer_page_bench import SEAHORSE, TIMEOUT, PageServer, browser, loads


def name(url):
    parts = urllib.parse.urlsplit(url)
    query = dict(urllib.parse.parse_qsl(parts.query))
    if not parts.path.startswith("/api/tile/"):
        return parts.path
    return (f"tile {parts.path[len('/api/tile/'):-len('.png')]} {query.get('pass', 'whole')}"
            f"{' crop' if 'crop' in query else ''} order {query.get('order', '?')}")


def gesture(driver, script, what):
    driver.execute_script("performance.clearResourceTimings(); performance.setResourceTimingBufferSize(5000);")
    before = len(loads(driver))
    start = driver.execute_script("const t = performance.now();" + script + "; return t;")
    WebDriverWait(driver, TIMEOUT, 0.01).until(lambda d: loads(d)[before:] or False)
    complete = loads(driver)[before][0] - start
    entries = driver.execute_script(
        "return performance.getEntriesByType('resource').filter(e => e.name.includes('/api/'))"
        ".map(e => [e.name, e.startTime, e.requestStart, e.responseStart, e.responseEnd])")
    print(f"{what}: complete at {complete:.0f} ms, {len(entries)} requests")
    print(f"  {'request':44s} {'start':>6s} {'sent':>6s} {'first':>6s} {'end':>6s} {'queued':>7s} {'server':>7s}")
    for url, began, sent, first, end in sorted(entries, key=lambda e: e[1]):
        print(f"  {name(url):44s} {began - start:6.0f} {sent - start:6.0f} {first - start:6.0f} {end - start:6.0f}"
              f" {sent - began:7.0f} {first - sent:7.0f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("bin_dir")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--size", default="1400x900")
    parser.add_argument("--view", default=SEAHORSE.format(width=repr(2e-12)))
    args = parser.parse_args()
    size = tuple(int(v) for v in args.size.split("x"))
    scratch = "/tmp/orbitshade-gesture-trace-%d" % os.getpid()
    os.makedirs(scratch)
    driver = browser(scratch, size)
    server = PageServer(args.bin_dir, args.threads)
    try:
        driver.get("about:blank")
        driver.get(server.url + args.view)
        WebDriverWait(driver, TIMEOUT, 0.02).until(loads)
        gesture(driver, "map.setZoom(map.getZoom() + 1)", "zoom step")
        time.sleep(0.5)
        gesture(driver, "map.setZoom(map.getZoom() - 2)", "zoom out two levels")
    finally:
        server.stop()
        driver.quit()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
