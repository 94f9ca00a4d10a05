#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The two native builds of the routines that have two: SSE2 and AVX2.

  native_paths_test.py BIN_DIR LANE_LOOPS_AVX2_OBJECT

- The plug-ins' Info rows and installed finish routines are the AVX2 builds
  by default (on a processor with AVX2) and the SSE2 builds under
  GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2, the switch the docs give users.
- The conformance runner's output is byte for byte the same on both. Both
  legs also mask FMA: glibc's own log, atan and sin have FMA builds that
  masking AVX2 turns off as well, and they differ from the others in the
  last place now and then (make agreement reports that difference).
- The host's AVX2 lane loops are kept apart: every function in their
  object that has AVX (VEX) instructions is named in the lanes_avx2
  namespace, so that the linker cannot hand an AVX2 copy of a shared inline
  function to the SSE2 code.
"""
import ctypes
import json
import os
import re
import subprocess
import sys

PLUGINS = ("trapshade", "dimshade", "dimshade-early")
SWITCH = "glibc.cpu.hwcaps=-AVX2"
LEGS = {"avx2": "glibc.cpu.hwcaps=-FMA", "sse2": "glibc.cpu.hwcaps=-AVX2,-FMA"}
# The builds of the routines with two, by their names in the libraries.
BUILD_OF = [(re.compile(r"Avx2E|FourWideE"), "avx2"), (re.compile(r"Sse2E|PairsE"), "sse2")]


def processor_has_avx2():
    with open("/proc/cpuinfo", encoding="ascii", errors="replace") as f:
        return re.search(r"^flags\s*:.*\bavx2\b", f.read(), re.M) is not None


def routine_offsets(path):
    """Each routine of each Info row, and each finish its bind installs, as
    offsets into the library: run in this process, under its environment."""
    library = ctypes.CDLL(path)
    total = ctypes.c_int32.in_dll(library, "Total").value
    row_type = ctypes.c_void_p * 5 # bind, begin, step, title, note
    rows = (row_type * total).in_dll(library, "Info")
    info = ctypes.c_void_p.in_dll(library, "Info")
    base = ctypes.addressof(info)
    offsets = []
    for row in rows:
        record = (ctypes.c_void_p * 512)() # larger than the record; zeroed
        ctypes.CFUNCTYPE(None, ctypes.c_void_p)(row[0])(ctypes.addressof(record))
        hooks = [record[592 // 8], record[600 // 8]] # finish_a, finish_b (plugin_abi.h)
        offsets += [address - base for address in [row[1], row[2]] + hooks if address]
    return offsets


def builds_in(path, offsets, info_address):
    symbols = {}
    for line in subprocess.run(["nm", "--defined-only", path], check=True, capture_output=True,
                               text=True).stdout.splitlines():
        address, kind, name = line.split()
        symbols[int(address, 16)] = name
    builds = set()
    for offset in offsets:
        name = symbols.get(info_address + offset, "")
        for pattern, build in BUILD_OF:
            if pattern.search(name):
                builds.add(build)
    return builds


def probe(bin_dir, tunables):
    env = dict(os.environ, GLIBC_TUNABLES=tunables)
    out = subprocess.run([sys.executable, __file__, "--probe", bin_dir], env=env, check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)


def check_plugins(bin_dir, has_avx2):
    errors = 0
    for tunables, expected in (("", "avx2" if has_avx2 else "sse2"), (SWITCH, "sse2")):
        for name, offsets in probe(bin_dir, tunables).items():
            path = os.path.join(bin_dir, name + ".so")
            info = [line.split()[0] for line in subprocess.run(
                ["nm", "--defined-only", path], check=True, capture_output=True,
                text=True).stdout.splitlines() if line.endswith(" Info")]
            builds = builds_in(path, offsets, int(info[0], 16))
            if builds != {expected}:
                print(f"{name} under GLIBC_TUNABLES={tunables!r}: runs {sorted(builds)}, "
                      f"expected {expected} alone")
                errors += 1
    return errors


def check_conformance(bin_dir):
    outputs = {}
    for leg, tunables in LEGS.items():
        env = dict(os.environ, GLIBC_TUNABLES=tunables)
        path = os.path.join(bin_dir, f"conformance-{leg}.txt")
        subprocess.run([os.path.join(bin_dir, "conformance"), path], env=env, check=True)
        with open(path, "rb") as f:
            outputs[leg] = f.read()
        os.remove(path)
    if outputs["avx2"] != outputs["sse2"]:
        print("the conformance output differs between the AVX2 and SSE2 builds")
        return 1
    fields = outputs["avx2"].count(b"\n")
    print(f"conformance: {fields} fields alike on both builds")
    return 0


def check_apart(lane_object):
    text = subprocess.run(["objdump", "-d", "--no-show-raw-insn", lane_object], check=True,
                          capture_output=True, text=True).stdout
    vex = {}
    name = None
    for line in text.splitlines():
        m = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
        if m:
            name = m.group(1)
            continue
        m = re.match(r"^\s+[0-9a-f]+:\t(\S+)", line)
        if m and name is not None and m.group(1).startswith("v"):
            vex[name] = vex.get(name, 0) + 1
    stray = [n for n in vex if "10lanes_avx2" not in n]
    for n in stray:
        print(f"{lane_object}: AVX code outside lanes_avx2: {n}")
    if not any("10RunSamples" in n for n in vex):
        print(f"{lane_object}: no AVX code in the lane loops")
        return 1
    return len(stray)


def main(argv):
    if len(argv) == 3 and argv[1] == "--probe":
        print(json.dumps({n: routine_offsets(os.path.join(argv[2], n + ".so")) for n in PLUGINS}))
        return 0
    if len(argv) != 3:
        print(__doc__)
        return 2
    bin_dir, lane_object = argv[1], argv[2]
    has_avx2 = processor_has_avx2()
    errors = check_plugins(bin_dir, has_avx2) + check_apart(lane_object)
    if has_avx2:
        errors += check_conformance(bin_dir)
    else:
        print("no AVX2 on this processor: the SSE2 builds alone run")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
