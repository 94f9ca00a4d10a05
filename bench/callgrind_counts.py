#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Instruction counts per step and per finish sample, under callgrind.

  callgrind_counts.py BIN_DIR [--steps N] [--out DIR]

Runs one fixed orbit of N steps through every row of the three plug-ins
(bench/callgrind_driver.cpp), counting only the steps and only the finish.
Counts are instructions, not seconds: the same on a busy or a quiet machine.
For each row it also shows where the step's instructions go: the step
routine itself, and the C library's log and atan it calls.
"""
import argparse
import collections
import os
import re
import subprocess
import sys
import tempfile

import plugin_list


def self_costs(path):
    """Total Ir of one dump, and self Ir per object: plug-in, harness, libm."""
    out = subprocess.run(["callgrind_annotate", "--threshold=100", path], check=True,
                         capture_output=True, text=True).stdout
    costs = collections.Counter()
    for line in out.splitlines():
        m = re.match(r"^\s*([\d,]+) \([^)]*\)\s+\S*:(.*?) \[(.*)\]$", line)
        if m:
            obj = os.path.basename(m.group(3))
            kind = ("harness" if obj == "callgrind_driver" else
                    "libm" if obj.startswith("libm") else "plugin")
            costs[kind] += int(m.group(1).replace(",", ""))
    total = re.search(r"^([\d,]+) \(100\.0%\)\s+PROGRAM TOTALS", out, re.M)
    return (int(total.group(1).replace(",", "")) if total else 0), costs


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir")
    parser.add_argument("--steps", type=int, default=2000)
    parser.add_argument("--out", default=None)
    args = parser.parse_args()
    driver = os.path.join(args.bin_dir, "callgrind_driver")
    work = args.out or tempfile.mkdtemp(prefix="callgrind-")
    os.makedirs(work, exist_ok=True)

    print(f"Instructions (Ir); one orbit of {args.steps} steps per row. Per step: all of it, the")
    print("driver's loop and call (the harness), the plug-in's own code, and the C library")
    print("maths it calls. The finish sees the orbit's samples but the last.\n")
    print("| library | row | per step | harness | plug-in | libm | finish | finish per sample |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for library, rows in plugin_list.plugins(args.bin_dir):
        for row in range(rows):
            stem = os.path.join(work, f"{library}-{row}")
            subprocess.run(
                ["valgrind", "--tool=callgrind", "--instr-atstart=no",
                 f"--callgrind-out-file={stem}.out", driver, library, str(row), str(args.steps)],
                check=True, capture_output=True, text=True)
            dumps = sorted(p for p in os.listdir(work) if p.startswith(f"{library}-{row}.out."))
            by_name = {}
            for d in dumps:
                path = os.path.join(work, d)
                with open(path, encoding="utf-8", errors="replace") as f:
                    head = f.read(4096)
                m = re.search(r"^desc: Trigger: Client Request: (\w+)", head, re.M)
                if m:
                    by_name[m.group(1)] = path
            steps_total, steps = self_costs(by_name["steps"])
            finish_total, _ = self_costs(by_name["finish"])
            n = args.steps
            print(f"| {library} | {row} | {steps_total / n:.1f} | {steps['harness'] / n:.1f} | "
                  f"{steps['plugin'] / n:.1f} | {steps['libm'] / n:.1f} | {finish_total} | "
                  f"{finish_total / max(n - 1, 1):.1f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
