#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The 30-level zoom into seahorse valley in headless Chromium, one level
a step, from the first screen's settings (trapshade method 1 and its
preset, iterations by auto), as a user makes it: for each level the
milliseconds from the animated zoom to the new screen complete (every
full tile loaded: its final detail), the limit the panel shows and why,
the server's CPU seconds for the step, and the iterations its tiles and
passes ran (their X-Tile-Iterations); at the end the server's peak
resident memory.

"over work" is the step's time over its work spread on the workers (the
server's CPU seconds, the range's probes and the colouring included,
divided by the workers): 1.0 when no worker is ever idle. The goal is
time <= 1.1 x work + 0.1 s.

  explorer_walk_bench.py BIN_DIR [--threads N] [--size WxH] [--levels N] [--give-up S] [--base BIN_DIR]

A server of N workers (8) on a free loopback port, warmed as
explorer_page_bench.py warms it, in a WxH (1400x900) viewport. A walk
stops at the first step that takes longer than --give-up seconds (300).
With --base, a second build walks after the first.
"""
import argparse
import os
import tempfile

from selenium.webdriver.support.ui import WebDriverWait

from explorer_moves_bench import peak_rss_mb, tile_log
from explorer_page_bench import PageServer, browser, loads
from serve_bench import cpu_seconds

START = "?plugin=trapshade&method=1&center=-0.743643887037151,0.131825904205330"


def walk(bin_dir, threads, size, levels, give_up):
    server = PageServer(bin_dir, threads)
    with tempfile.TemporaryDirectory(prefix="walk-") as scratch:
        driver = browser(scratch, size, performance_log=True)
        try:
            driver.get(server.url + START)
            WebDriverWait(driver, give_up, 0.02).until(loads)
            steps = []
            for level in range(1, levels + 1):
                before = len(loads(driver))
                tile_log(driver)
                cpu = cpu_seconds(server.pid)
                start = driver.execute_script(
                    "const t = performance.now(); map.setZoom(map.getZoom() + 1); return t;")
                try:
                    marks = WebDriverWait(driver, give_up, 0.02).until(lambda d: loads(d)[before:] or False)
                except Exception:
                    print(f"  level {level}: no complete screen within {give_up} s; the walk stops", flush=True)
                    break
                seconds = (marks[0][0] - start) / 1000
                used = cpu_seconds(server.pid) - cpu
                shown = driver.find_element("id", "resolved").text
                iterations = sum(int(n) for _, n in tile_log(driver) if n)
                work = used / threads
                steps.append((level, seconds, shown, used))
                print(f"  level {level:2}: {seconds:7.2f} s  server CPU {used:7.1f} s  over work"
                      f" {seconds / max(work, 1e-9):5.2f}{'' if seconds <= 1.1 * work + 0.1 else ' (over goal)'}"
                      f"  tiles {iterations / 1e9:6.2f} G iterations  {shown}", flush=True)
            return steps, peak_rss_mb(server.pid)
        finally:
            driver.quit()
            server.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("bin_dir")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--size", default="1400x900")
    parser.add_argument("--levels", type=int, default=30)
    parser.add_argument("--give-up", type=float, default=300)
    parser.add_argument("--base")
    args = parser.parse_args()
    size = tuple(int(v) for v in args.size.split("x"))
    for name, bin_dir in [("this build", args.bin_dir)] + ([("base", args.base)] if args.base else []):
        print(f"{name} ({os.path.abspath(bin_dir)}), {args.threads} workers, {args.size}:", flush=True)
        steps, rss = walk(bin_dir, args.threads, size, args.levels, args.give_up)
        if steps:
            worst = max(steps, key=lambda s: s[1])
            print(f"  slowest step: level {worst[0]}, {worst[1]:.2f} s; {sum(s[1] for s in steps):.1f} s in all;"
                  f" server peak RSS {rss:.0f} MB", flush=True)


if __name__ == "__main__":
    main()
