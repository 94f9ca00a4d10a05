#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""orbitshade check against plug-ins of one target.

  check_test.py SUITE --orbitshade PROGRAM --plugins DIR --target native|i386|win32
                [--checker PROGRAM] [--no-trace] [--source DIR]

  faults   every fault fixture fails exactly the check named for it
  plugins  the project's plug-ins and the template plug-in pass
  command  --json round-trips through a JSON parser and says what the text
           says; exit codes; --compare; plain words when Wine or the checker is
           missing

Exits 77 (skipped) when PROGRAM is not there: the i386 and Win32 trees use
the native build's orbitshade, which `make test` builds first.
"""
import argparse
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

# fixture -> the one check it fails (None: none) and what its failure says,
# so that it fails for the named reason. Warnings are allowed on the cost
# alone: a finish that starts a thread is slow too.
FAULTS = {
    "none": (None, None),
    "no-info": ("exports", "Info is not exported"),
    "no-total": ("exports", "Total is not exported"),
    "extra-export": ("exports", "exports Helper (code)"),
    "zero-total": ("table", "Total is 0"),
    "total-one-high": ("table", "Total 3, "),
    "absurd-total": ("table", "Total is 1000000"),
    "null-word": ("table", "row 1 step is null"),
    "stray-title": ("table", "row 1 title points outside"),
    "binds-two": ("bind", "both hook slots"),
    "writes-input": ("fields", "step (iteration 0) wrote x"),
    "writes-reserved": ("fields", "finish wrote host_reserved_512"),
    "keeps-state": ("independence", "keep something from orbit to orbit in the library's own values"),
    "reads-at-begin": ("independence", "begin reads x and y before the host sets them"),
    "unset-out-y": ("outputs", "no routine set out_y on"),
    "unset-total": ("outputs", "no routine set total on"),
    "x87": (None, None),
    "allocates": ("resources", "begin called malloc (64 bytes)"),
    "opens-file": ("resources", "step called fopen"),
    "starts-thread": ("resources", "finish called"),
    "crashes-on-nan": ("hostile-orbits", "step crashed"),
    "hangs": ("hostile-orbits", "finish did not return within"),
    "slow": (None, None),
}
TRACED = {"allocates", "opens-file", "starts-thread"}
# fixture -> the check that warns about it and what the warning says.
WARNS = {"x87": ("x87", "ran x87 arithmetic (fadd")}


class Failure(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Failure(message)


class Setup:
    def __init__(self, args):
        self.args = args
        self.ending = ".dll" if args.target == "win32" else ".so"
        self.env = dict(os.environ)
        self.env.setdefault("WINEDEBUG", "-all")

    def plugin(self, name):
        return os.path.join(self.args.plugins, name + self.ending)

    def run(self, *arguments, env=None):
        command = [self.args.orbitshade, "check", *arguments]
        if self.args.checker:
            command += ["--checker", self.args.checker]
        done = subprocess.run(command, capture_output=True, text=True, env=env or self.env,
                              timeout=600)
        return done.returncode, done.stdout, done.stderr

    def report(self, *arguments):
        code, out, err = self.run(*arguments, "--json")
        try:
            doc = json.loads(out)
        except json.JSONDecodeError as e:
            raise Failure(f"check {' '.join(arguments)}: not JSON ({e}): {out!r} {err}")
        return code, doc, err


def failing(doc):
    return {c["name"] for c in doc["checks"] if c["result"] == "fail"}


def check_fault(setup, fault):
    expected, reason = FAULTS[fault]
    code, doc, err = setup.report(setup.plugin("fault-" + fault), "--time-limit", "0.5")
    if setup.args.no_trace and fault in TRACED:
        expected = None  # a sanitizer build cannot trace the calls
        expect(any(c["name"] == "resources" and c["result"] == "skip" for c in doc["checks"]),
               f"{fault}: resources not skipped without tracing")
    fails = failing(doc)
    expect(fails == ({expected} if expected else set()),
           f"fault-{fault}: failed {sorted(fails)}, expected {expected}\n" + json.dumps(doc, indent=1))
    expect(code == (13 if expected else 0), f"fault-{fault}: exit code {code}: {err}")
    expect(doc["passed"] == (expected is None), f"fault-{fault}: passed is {doc['passed']}")
    warned = {c["name"] for c in doc["checks"] if c["result"] == "warn"}
    warns, warning = WARNS.get(fault, (None, None))
    expect(warned - {"cost"} == ({warns} if warns else set()),
           f"fault-{fault}: warnings on {sorted(warned)}, expected {warns}")
    if warns:
        details = [c["detail"] for c in doc["checks"] if c["name"] == warns and c["result"] == "warn"]
        expect(any(warning in d for d in details), f"fault-{fault}: {warns} warned otherwise: {details}")
    if fault == "slow":
        expect(warned == {"cost"}, "fault-slow: its 20 ms finish does not warn on the cost")
    if expected:
        details = [c["detail"] for c in doc["checks"] if c["name"] == expected and c["result"] == "fail"]
        expect(any(reason in d for d in details),
               f"fault-{fault}: {expected} failed for another reason: {details}")
        # A fault in a routine of row 1 fails row 1 only.
        methods = {c["method"] for c in doc["checks"] if c["result"] == "fail"}
        expect(methods <= {None, 1}, f"fault-{fault}: failed methods {sorted(methods, key=str)}")
    return f"fault-{fault}: " + (f"fails {expected}" if expected else "passes")


def suite_faults(setup):
    built = sorted(f[len("fault-"):-len(setup.ending)] for f in os.listdir(setup.args.plugins)
                   if f.startswith("fault-") and f.endswith(setup.ending))
    expect(sorted(FAULTS) == built, f"fixtures {built} and the table {sorted(FAULTS)} differ")
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        for line in pool.map(lambda f: check_fault(setup, f), sorted(FAULTS)):
            print(line)


def suite_plugins(setup):
    names = [n.strip() for n in open(os.path.join(setup.args.plugins, "..", "plugins.txt"))]
    names = [n for n in names if n] + ["nearshade"]

    def one(name):
        code, doc, err = setup.report(setup.plugin(name))
        bad = [c for c in doc["checks"] if c["result"] == "fail" or (
            c["result"] == "skip" and not (setup.args.no_trace and c["name"] == "resources"))]
        expect(code == 0 and doc["passed"] and not bad, f"{name}: exit {code}, {bad} {err}")
        warned = [c for c in doc["checks"] if c["result"] == "warn" and c["name"] != "cost"]
        expect(not warned, f"{name}: {warned}")
        table = next(c for c in doc["checks"] if c["name"] == "table")
        total = int(re.match(r"Total (\d+)", table["detail"]).group(1))
        expect(len(doc["checks"]) == 3 + 8 * total, f"{name}: {len(doc['checks'])} checks for {total} rows")
        return f"{name}: {len(doc['checks'])} checks pass"

    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        for line in pool.map(one, names):
            print(line)
    if setup.args.source:
        check_template_page(setup.args.source)


def check_template_page(source):
    """The page shows the template's files as they are built and checked."""
    page = open(os.path.join(source, "docs", "writing-a-plugin.md"), encoding="utf-8").read()
    blocks = re.findall(r"<!-- file: (\S+) -->\n```\w*\n(.*?)```\n", page, re.S)
    expect(len(blocks) >= 3, f"the page quotes {len(blocks)} files")
    for name, text in blocks:
        path = os.path.join(source, "docs", "plugin-template", name)
        expect(open(path, encoding="utf-8").read() == text,
               f"docs/writing-a-plugin.md quotes {name} other than docs/plugin-template/{name}")
    print(f"docs/writing-a-plugin.md quotes the template's {len(blocks)} files as they are")


def suite_command(setup):
    # A name with a quote, a backslash, a blank and a non-ASCII letter: the
    # JSON must still parse, and carry the name unchanged.
    scratch = tempfile.mkdtemp(prefix="orbitshade-check-")
    try:
        odd = os.path.join(scratch, 'dïr "q" \\ b', "near" + setup.ending)
        os.makedirs(os.path.dirname(odd))
        shutil.copy(setup.plugin("nearshade"), odd)
        for target, args in ((odd, []), (setup.plugin("fault-opens-file"), ["--method", "1"])):
            code, out, err = setup.run(target, "--json", *args)
            doc = json.loads(out)
            expect(json.loads(json.dumps(doc)) == doc, "JSON does not round-trip")
            expect(set(doc) == {"plugin", "target", "passed", "checks"}, f"keys {sorted(doc)}")
            expect(all(set(c) == {"name", "method", "result", "detail"} for c in doc["checks"]),
                   "check keys")
            expect(os.path.realpath(doc["plugin"]) == os.path.realpath(target), doc["plugin"])
            # The text report says the same, a line per check.
            code_text, text, _ = setup.run(target, *args)
            expect(code_text == code, f"exit codes {code_text} and {code}")
            lines = [l for l in text.splitlines() if re.match(r"(pass|fail|warn|skip)  ", l)]
            expect(len(lines) == len(doc["checks"]), f"{len(lines)} lines, {len(doc['checks'])} checks")
            for line, c in zip(lines, doc["checks"]):
                result, name = line.split()[:2]
                expect(name == c["name"], f"{line!r} against {c}")
                if c["name"] == "cost":  # measured again: other figures, maybe a warning
                    continue
                expect(result == c["result"] and line.endswith(c["detail"]), f"{line!r} against {c}")
        print("--json parses, round-trips and matches the text report")

        code, _, err = setup.run(setup.plugin("nearshade"), "--method", "2")
        expect(code == 8 and "--method: 2 is outside nearshade's 0 to 1" in err, f"--method 2: {code} {err}")
        code, _, err = setup.run(os.path.join(scratch, "absent" + setup.ending))
        expect(code == 4, f"a missing plug-in: {code} {err}")
        text = os.path.join(scratch, "text" + setup.ending)
        open(text, "w").write("not a library\n")
        code, _, err = setup.run(text)
        expect(code == 5 and "neither an ELF" in err, f"a text file: {code} {err}")
        print("exit codes 8, 4 and 5 for a bad method, a missing plug-in and a text file")

        # --compare: the same orbits through other builds. This target's
        # template against the native one, and a copy, agree to the bit; a
        # build that reads x at begin does not, and is named field by field.
        native = os.path.join(os.path.dirname(setup.args.orbitshade), "nearshade.so")
        copy = os.path.join(scratch, "copy" + setup.ending)
        shutil.copy(setup.plugin("nearshade"), copy)
        code, out, err = setup.run(setup.plugin("nearshade"), "--compare", copy, "--compare", native)
        expect(code == 0 and "the 3 builds agree to the bit on every field of every method" in out,
               f"--compare nearshade: {code} {out} {err}")
        code, out, err = setup.run(setup.plugin("fault-none"), "--compare", setup.plugin("fault-reads-at-begin"))
        expect(code == 13 and re.search(r"^differ  method 1 +out_x .*fault-reads-at-begin", out, re.M)
               and "method 0" not in out, f"--compare of two builds that differ: {code} {out} {err}")
        print("--compare: builds that agree, and the fields of those that do not")

        command = [setup.args.orbitshade, "check", setup.plugin("nearshade"), "--checker",
                   os.path.join(scratch, "no-checker")]
        done = subprocess.run(command, capture_output=True, text=True, env=setup.env)
        expect(done.returncode == 1 and "is missing" in done.stderr, done.stderr)
        print("a missing checker: " + done.stderr.strip())
        if setup.args.target == "win32":
            env = dict(setup.env, PATH=scratch)
            code, _, err = setup.run(setup.plugin("nearshade"), env=env)
            expect(code == 1 and "Wine" in err and "not installed" in err, f"without wine: {code} {err}")
            print("without Wine: " + err.strip())
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("suite", choices=["faults", "plugins", "command"])
    parser.add_argument("--orbitshade", required=True)
    parser.add_argument("--plugins", required=True)
    parser.add_argument("--target", required=True, choices=["native", "i386", "win32"])
    parser.add_argument("--checker")
    parser.add_argument("--no-trace", action="store_true")
    parser.add_argument("--source")
    args = parser.parse_args()
    if not os.access(args.orbitshade, os.X_OK):
        print(f"{args.orbitshade} is not built: make build-native builds it")
        return 77
    setup = Setup(args)
    try:
        {"faults": suite_faults, "plugins": suite_plugins, "command": suite_command}[args.suite](setup)
    except Failure as e:
        print(f"FAILED: {e}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
