#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks that the render library's stages include only the stages below.

  check_layers.py RENDER_DIR   (host/render)

A stage is a folder of host/render; a file includes its own stage, the
stages it may reach below, and the files at the library's root (errors, job
control, the timeline). The deep stage sits below the engine, which runs
its reference orbits; the output stage sits beside them, reaching neither;
the session reaches all.
"""
import os
import re
import sys

MAY_REACH = {
    "description": set(),
    "pixels": {"description"},
    "deep": {"description", "pixels"},
    "engine": {"description", "pixels", "deep"},
    "output": {"description", "pixels"},
    "session": {"description", "pixels", "engine", "deep", "output"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"', re.M)


def main():
    root = sys.argv[1]
    faults = []
    stages = sorted(d for d in os.listdir(root) if os.path.isdir(os.path.join(root, d)))
    for stage in stages:
        if stage not in MAY_REACH:
            faults.append(f"{stage}/: a folder of no known stage; add it to {os.path.basename(__file__)}")
            continue
        for name in sorted(os.listdir(os.path.join(root, stage))):
            path = os.path.join(root, stage, name)
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for reached in INCLUDE.findall(text):
                if reached in MAY_REACH and reached != stage and reached not in MAY_REACH[stage]:
                    faults.append(f"{stage}/{name} includes {reached}/, which {stage}/ may not reach")
    for fault in faults:
        print(fault)
    if not faults:
        print(f"{len(stages)} stages, each reaching only what it may")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
