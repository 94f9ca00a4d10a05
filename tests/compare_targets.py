#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Compares the conformance runner's output from several targets.

  compare_targets.py REFERENCE OTHER...   (files named <target>.txt)

Fields computed with arithmetic and the square root alone must agree to the
bit on every target. Fields that pass through log, atan or sin may differ by
a few units in the last place, since every platform's C library computes
those its own way; their largest difference is reported per field and
target, and a difference in kind (NaN against a number, a sign, an infinity)
fails.
"""
import math
import os
import struct
import sys

# Fields no library computes through log, atan or sin.
ALWAYS_EXACT = {"tiny_a", "tiny_b", "xtmp", "ytmp", "ztmp", "dim_c", "hist_c", "hist_d",
                "mean_c", "mean_d", "spread_c", "spread_d", "min_c", "max_c", "min_d", "max_d"}
FIRST_PAIR = {"hist_a", "hist_b", "out_z", "mean_a", "mean_b", "spread_a", "spread_b",
              "min_a", "max_a", "min_b", "max_b"}
# trapshade rows whose step scores are arithmetic only.
ARITHMETIC_TRAP_ROWS = {0, 1, 2, 5}


def exact(library, row, field):
    if field in ALWAYS_EXACT or row == 0:
        return True
    if library == "trapshade":
        return field in FIRST_PAIR and row in ARITHMETIC_TRAP_ROWS
    return field in FIRST_PAIR  # the dimshade builds: moments and extremes


def load(path):
    values = {}
    with open(path, encoding="ascii") as f:
        for line in f:
            library, row, case, field, bits = line.split()
            values[(library, int(row), case, field)] = int(bits, 16)
    return values


def as_double(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


def ordered(bits):
    # Doubles as integers in the order of their values, so that neighbours
    # differ by one.
    return bits if bits < 1 << 63 else (1 << 63) - bits


def kind(v):
    if math.isnan(v):
        return "nan"
    if math.isinf(v):
        return "+inf" if v > 0 else "-inf"
    return "zero" if v == 0 else ("+" if v > 0 else "-")


def main(argv):
    if len(argv) < 3:
        print(__doc__)
        return 2
    reference_name = os.path.splitext(os.path.basename(argv[1]))[0]
    reference = load(argv[1])
    failures = 0
    for path in argv[2:]:
        target = os.path.splitext(os.path.basename(path))[0]
        other = load(path)
        if other.keys() != reference.keys():
            print(f"{target}: runs a different set of cases than {reference_name}")
            failures += 1
            continue
        worst = {}  # (library, field) -> (ulps, relative, example key)
        exact_mismatches = 0
        kind_mismatches = 0
        nan_payloads = 0
        compared = 0
        for key, a_bits in reference.items():
            b_bits = other[key]
            compared += 1
            if a_bits == b_bits:
                continue
            library, row, case, field = key
            name = field.split("[")[0]
            a, b = as_double(a_bits), as_double(b_bits)
            if exact(library, row, name):
                if exact_mismatches < 10:
                    print(f"{target}: {library} row {row} {case} {field}: {a!r} here, "
                          f"{b!r} there, must agree to the bit")
                exact_mismatches += 1
                continue
            if kind(a) != kind(b) and not (kind(a) == "nan" and kind(b) == "nan"):
                if kind_mismatches < 10:
                    print(f"{target}: {library} row {row} {case} {field}: {a!r} against {b!r}")
                kind_mismatches += 1
                continue
            if math.isnan(a):
                nan_payloads += 1  # the C libraries' NaNs may differ in sign or payload
                continue
            ulps = abs(ordered(a_bits) - ordered(b_bits))
            relative = abs(a - b) / max(abs(a), abs(b))
            group = (library, name)
            if group not in worst or ulps > worst[group][0]:
                worst[group] = (ulps, relative, f"row {row} {case} {field}")
        print(f"{target} against {reference_name}: {compared} values, "
              f"{exact_mismatches} exact-field mismatches, {kind_mismatches} kind mismatches, "
              f"{nan_payloads} NaNs of other sign or payload")
        if nan_payloads:
            print(f"  ({nan_payloads} NaNs differ only in sign or payload bits: IEEE 754 leaves "
                  f"both to the implementation, each C library's log/atan/sin makes its own "
                  f"NaN, and no colour or test reads either; they count as agreeing)")
        for (library, name), (ulps, relative, where) in sorted(worst.items()):
            print(f"  {library:15s} {name:9s} max {ulps:>12d} ulp  (relative {relative:.3g})  at {where}")
        failures += exact_mismatches + kind_mismatches
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
