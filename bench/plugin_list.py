# SPDX-License-Identifier: MIT
"""The plug-ins a build made, and their row counts, for the benchmark scripts:
names from the build's plugins.txt (written from the CMake targets), counts
from `orbitshade list`."""
import os
import re
import subprocess


def plugins(bin_dir):
    """[(name, total)] in build order."""
    with open(os.path.join(bin_dir, os.pardir, "plugins.txt")) as f:
        names = [line.strip() for line in f if line.strip()]
    result = []
    for name in names:
        out = subprocess.run([os.path.join(bin_dir, "orbitshade"), "list",
                              os.path.join(bin_dir, name + ".so")],
                             check=True, capture_output=True, text=True).stdout
        result.append((name, int(re.search(r"Total (\d+)", out).group(1))))
    return result
