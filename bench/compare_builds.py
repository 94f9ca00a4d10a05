#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Per-iteration cost of whole renders of two builds, paired in one run.

  compare_builds.py BASE NEW [--rounds N] [--threads N]

BASE and NEW are bin directories of native builds, or git revisions, which
are checked out and built under build/compare/<rev> first. The two builds
render the same views in alternation, so that both see the same machine
state; each figure is the median over the rounds of nanoseconds per
iteration, from the command's own summary line, and the ratio NEW / BASE.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
SUMMARY = re.compile(r"in ([\d.]+) s with \d+ threads?: [\d.]+ Mpixel/s, ([\d.]+) M iterations/s")
# Views with long orbits, so the orbit loop dominates; the range is fixed so
# that no preview pass is timed.
CASES = [
    ("trapshade", 0, []),
    ("trapshade", 1, []),
    ("dimshade", 1, []),
]
VIEW = ["--width", "480", "--height", "360", "--maxiter", "3000", "--center", "-0.75", "0.05",
        "--view-width", "0.6", "--range", "0", "1", "--progress", "never"]


def build(rev):
    """The bin directory of a native build of `rev`."""
    if os.path.isdir(rev):
        return os.path.abspath(rev)
    sha = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", rev], check=True,
                         capture_output=True, text=True).stdout.strip()
    tree = os.path.join(ROOT, "build", "compare", sha)
    if not os.path.isdir(tree):
        subprocess.run(["git", "-C", ROOT, "worktree", "add", "--detach", tree, sha], check=True,
                       stdout=subprocess.DEVNULL)
    binary = os.path.join(tree, "build", "bin")
    subprocess.run(["cmake", "-S", tree, "-B", os.path.join(tree, "build"), "-DCMAKE_BUILD_TYPE=Release",
                    "-DORBITSHADE_BUILD_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", os.path.join(tree, "build"), "-j", str(os.cpu_count() or 2),
                    "--target", "orbitshade"], check=True, stdout=subprocess.DEVNULL)
    return binary


def plain_defaults(bin_dir):
    """--preset none where the build has presets, so both builds render alike."""
    help_text = subprocess.run([os.path.join(bin_dir, "orbitshade"), "render", "--help"],
                               capture_output=True, text=True).stdout
    return ["--preset", "none"] if "--preset" in help_text else []


def ns_per_iteration(bin_dir, plugin, method, threads, out):
    cmd = [os.path.join(bin_dir, "orbitshade"), "render", os.path.join(bin_dir, plugin + ".so"),
           "-m", str(method), "-j", str(threads), "-o", out, *VIEW, *plain_defaults(bin_dir)]
    err = subprocess.run(cmd, check=True, capture_output=True, text=True).stderr
    m = SUMMARY.search(err)
    return 1e3 / float(m.group(2))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("base")
    parser.add_argument("new")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()
    base, new = build(args.base), build(args.new)
    out = os.path.join(tempfile.gettempdir(), f"compare-builds-{os.getpid()}.png")
    print(f"ns per iteration, {args.threads} worker(s), median of {args.rounds} paired rounds "
          f"({' '.join(VIEW)})\n")
    print(f"| method | {args.base} | {args.new} | ratio | ratio range |")
    print("|---|---:|---:|---:|---:|")
    for plugin, method, extra in CASES:
        a, b, ratios = [], [], []
        for _ in range(args.rounds):
            x = ns_per_iteration(base, plugin, method, args.threads, out)
            y = ns_per_iteration(new, plugin, method, args.threads, out)
            a.append(x)
            b.append(y)
            ratios.append(y / x)
        print(f"| {plugin} {method} | {statistics.median(a):.2f} | {statistics.median(b):.2f} | "
              f"{statistics.median(ratios):.3f} | {min(ratios):.3f} to {max(ratios):.3f} |")
        sys.stdout.flush()
    if os.path.exists(out):
        os.remove(out)


if __name__ == "__main__":
    main()
