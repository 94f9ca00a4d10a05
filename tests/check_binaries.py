#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks what the built plug-ins export and what they need from the system.

  check_binaries.py elf LIBRARY...   ELF: exports, DT_NEEDED, undefined symbols
  check_binaries.py pe DLL...        PE: exports with ordinals, import table

The plug-ins export exactly the data symbols Info and Total, depend on the C
library and its maths only, and allocate nothing.
"""
import re
import subprocess
import sys

ELF_NEEDED_ALLOWED = {"libc.so.6", "libm.so.6"}
# What the plug-ins may call, and the weak hooks every ELF start-up file
# carries (none of them resolved by the plug-ins themselves).
# The maths, and on x86-64 the C library's record of the processor's features
# (glibc 2.33 and later) that picks the SSE2 or AVX2 routines at load.
ELF_UNDEFINED_ALLOWED = {"log", "atan", "sin", "__x86_get_cpuid_feature_leaf"}
ELF_WEAK_STARTUP = {"_ITM_deregisterTMCloneTable", "_ITM_registerTMCloneTable",
                    "__cxa_finalize", "__gmon_start__"}
PE_IMPORTS_ALLOWED = {"USER32.dll": {"wsprintfA"}, "msvcrt.dll": {"log", "atan", "sin"}}


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def fail(path, message):
    print(f"{path}: {message}")
    return 1


def check_elf(path):
    errors = 0
    defined = {}
    for line in run("nm", "-D", "--defined-only", path).splitlines():
        _, kind, name = line.split()
        defined[name.split("@")[0]] = kind
    if set(defined) != {"Info", "Total"}:
        errors += fail(path, f"exports {sorted(defined)}, expected Info and Total only")
    if defined.get("Info") not in ("D", "R"):
        errors += fail(path, f"Info is not initialised data: {defined.get('Info')}")
    if defined.get("Total") != "B":
        errors += fail(path, f"Total is not zero-initialised data: {defined.get('Total')}")

    undefined = set()
    for line in run("nm", "-D", "--undefined-only", path).splitlines():
        kind, name = line.split()[-2:]
        name = name.split("@")[0]
        if kind == "w" and name in ELF_WEAK_STARTUP:
            continue
        undefined.add(name)
    if not undefined <= ELF_UNDEFINED_ALLOWED:
        errors += fail(path, f"calls {sorted(undefined - ELF_UNDEFINED_ALLOWED)}")

    dynamic = run("readelf", "-d", path)
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic))
    if not needed <= ELF_NEEDED_ALLOWED:
        errors += fail(path, f"needs {sorted(needed - ELF_NEEDED_ALLOWED)}")
    if "TEXTREL" in dynamic:
        errors += fail(path, "has text relocations")
    return errors


def parse_pe(path, objdump):
    text = run(objdump, "-p", path)
    imports = {}
    current = None
    section = None
    for line in text.splitlines():
        if line.startswith("The Import Tables"):
            section = "imports"
        elif line.startswith("The Export Tables") or line.startswith("There is an export"):
            section = "exports" if line.startswith("The Export") else section
        if section == "imports":
            m = re.match(r"\s*DLL Name: (\S+)", line)
            if m:
                current = imports.setdefault(m.group(1), set())
                continue
            m = re.match(r"\s*[0-9a-f]+\s+\d+\s+(\S+)$", line)
            if m and current is not None:
                current.add(m.group(1))
    base = re.search(r"Export Address Table -- Ordinal Base (\d+)", text)
    names = re.findall(r"\[\s*(\d+)\] \+base\[\s*(\d+)\]", text)
    table = re.search(r"\[Ordinal/Name Pointer\] Table\n((?:\s+\[.*\n)+)", text)
    exports = {}
    if table:
        for m in re.finditer(r"\[\s*(\d+)\] (\S+)", table.group(1)):
            exports[m.group(2)] = int(m.group(1)) + (int(base.group(1)) if base else 0)
    return imports, exports, len(names)


def check_pe(path):
    objdump = "i686-w64-mingw32-objdump"
    errors = 0
    imports, exports, slots = parse_pe(path, objdump)
    if exports != {"Info": 1, "Total": 2} or slots != 2:
        errors += fail(path, f"exports {exports} in {slots} slots, expected Info @1 and Total @2")
    for dll, functions in imports.items():
        allowed = PE_IMPORTS_ALLOWED.get(dll)
        if allowed is None:
            errors += fail(path, f"imports from {dll}: {sorted(functions)}")
        elif not functions <= allowed:
            errors += fail(path, f"imports {sorted(functions - allowed)} from {dll}")
    if imports.get("USER32.dll") != {"wsprintfA"}:
        errors += fail(path, "does not format its status text with USER32 wsprintfA")
    print(f"{path}: imports " + "; ".join(f"{d} {', '.join(sorted(f))}" for d, f in imports.items()))
    return errors


def main(argv):
    if len(argv) < 3 or argv[1] not in ("elf", "pe"):
        print(__doc__)
        return 2
    check = check_elf if argv[1] == "elf" else check_pe
    errors = sum(check(path) for path in argv[2:])
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
