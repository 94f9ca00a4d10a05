#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Python module against the command: the same pictures pixel for pixel,
the raw outputs, errors with their kinds, and a render that other threads
and Ctrl-C reach.

    module_test.py BIN_DIR   (the build tree's bin/, module and plug-ins in it)
"""
import math
import os
import resource
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import numpy
import png

BIN = os.path.abspath(sys.argv.pop(1))
sys.path.insert(0, BIN)
import orbitshade  # noqa: E402

# Each case: the plug-in, its method, and the module's keywords; the
# command gets the same settings as options.
CASES = [
    ("trapshade", 1, dict(width=48, height=32)),
    ("trapshade", 3, dict(width=40, height=30, supersample=2, depth=16, palette="ocean")),
    ("dimshade", 2, dict(width=36, height=24, center=(-0.743643887, 0.131825904), view_width=0.01,
                         maxiter="auto", scale="equalize", channel="rgb")),
    ("dimshade-early", 1, dict(width=32, height=32, julia=(-0.8, 0.156), preset="none", maxiter=300)),
    # Perturbation around a reference orbit, from a centre given as text.
    ("trapshade", 2, dict(width=24, height=16, view_width=1e-30, maxiter=3000,
                          center="-0.10109636384562216102578544573862256546380544282625348387693 "
                                 "0.95628651080914150077109605772997743580983333651052917003431")),
]


def command_options(method, params):
    args = ["-m", str(method)]
    for key, value in params.items():
        option = "--" + key.replace("_", "-")
        if isinstance(value, tuple):
            args += [option] + [repr(v) for v in value]
        elif isinstance(value, str):
            args += [option] + value.split()
        else:
            args += [option, repr(value)]
    return args


def read_png(path):
    with open(path, "rb") as file:
        width, height, rows, info = png.Reader(file=file).read()
        dtype = numpy.uint16 if info["bitdepth"] == 16 else numpy.uint8
        return numpy.vstack([numpy.asarray(row, dtype=dtype) for row in rows]).reshape(height, width, 3)


class Pictures(unittest.TestCase):
    def test_the_command_s_pictures_pixel_for_pixel(self):
        with tempfile.TemporaryDirectory() as scratch:
            for k, (plugin, method, params) in enumerate(CASES):
                with self.subTest(plugin=plugin, method=method, params=params):
                    out = os.path.join(scratch, f"{k}.png")
                    subprocess.run([os.path.join(BIN, "orbitshade"), "render", plugin, "-q", "-o", out]
                                   + command_options(method, params), check=True, env=ENV)
                    picture = orbitshade.render(plugin, method=method, **params)
                    expected = read_png(out)
                    self.assertEqual(picture.dtype, expected.dtype)
                    self.assertEqual(picture.shape, expected.shape)
                    self.assertTrue(numpy.array_equal(picture, expected))

    def test_a_plug_in_by_path_and_a_parameter_file(self):
        with tempfile.TemporaryDirectory() as scratch:
            params = os.path.join(scratch, "view.txt")
            with open(params, "w") as file:
                subprocess.run([os.path.join(BIN, "orbitshade"), "render", "dimshade", "-m", "4", "--width", "20",
                                "--height", "20", "--dump-params"], check=True, env=ENV, stdout=file)
            by_file = orbitshade.render("dimshade", 4, params=params)
            by_path = orbitshade.render(os.path.join(BIN, "dimshade.so"), 4, width=20, height=20)
            self.assertTrue(numpy.array_equal(by_file, by_path))


class RawOutputs(unittest.TestCase):
    def test_an_array_of_each_output(self):
        raw = orbitshade.render_raw("trapshade", 3, width=40, height=28, maxiter=600, supersample=1)
        self.assertEqual(sorted(raw), ["iteration", "out_x", "out_y", "total"])
        for values in raw.values():
            self.assertEqual((values.dtype, values.shape), (numpy.float64, (28, 40)))
        # Escaped orbits and orbits that ran to the limit, each count whole.
        iteration = raw["iteration"]
        self.assertTrue(numpy.array_equal(iteration, numpy.round(iteration)))
        self.assertTrue(((iteration >= 1) & (iteration <= 600)).all())
        self.assertTrue((iteration < 600).any() and (iteration == 600).any())

    def test_known_points(self):
        # c = 0.5 leaves radius 2 at its fifth point; c = 0 never does.
        for center, expected in [((0.5, 0.0), 5), ((0.0, 0.0), 300)]:
            with self.subTest(center=center):
                raw = orbitshade.render_raw("dimshade", 1, preset="none", width=1, height=1, center=center,
                                            view_width=1e-6, maxiter=300)
                self.assertEqual(raw["iteration"][0, 0], expected)

    def test_a_supersampled_picture_gives_its_sample_grid(self):
        # Sample (sx, sy) of pixel (x, y) sits at [y * n + sy, x * n + sx], as the
        # picture's pixels go: rightwards in re, downwards in im. Each is the
        # orbit of its own point, here points with counts of their own.
        n, width, height, scale = 2, 2, 1, 2.0
        center = (0.0, 0.25)
        raw = orbitshade.render_raw("dimshade", 1, preset="none", width=width, height=height, supersample=n,
                                    center=center, view_width=width * scale, maxiter=300)
        for values in raw.values():
            self.assertEqual(values.shape, (height * n, width * n))
        for row in range(height * n):
            for column in range(width * n):
                re = center[0] + ((column + 0.5) / n - width / 2) * scale
                im = center[1] - ((row + 0.5) / n - height / 2) * scale
                alone = orbitshade.render_raw("dimshade", 1, preset="none", width=1, height=1, center=(re, im),
                                              view_width=1e-6, maxiter=300)
                with self.subTest(row=row, column=column):
                    self.assertEqual(raw["iteration"][row, column], alone["iteration"][0, 0])
        self.assertGreater(len(numpy.unique(raw["iteration"])), 2)


class Errors(unittest.TestCase):
    def test_errors_carry_their_kind_and_key(self):
        cases = [
            (dict(plugin="trapshade", method=9), "bad-method", "method"),
            (dict(plugin="trapshade", view_width=-1), "bad-value", "view-width"),
            (dict(plugin="trapshade", map="spiral"), "usage", "map"),
            (dict(plugin="no-such-plugin"), "plugin-missing", ""),
        ]
        for kwargs, kind, key in cases:
            with self.subTest(**kwargs):
                with self.assertRaises(orbitshade.RenderError) as raised:
                    orbitshade.render(**kwargs)
                self.assertEqual(raised.exception.kind, kind, str(raised.exception))
                self.assertEqual(raised.exception.key, key, str(raised.exception))
        # A keyword that is no parameter is Python's own error, naming the function called.
        for function in (orbitshade.render, orbitshade.render_raw):
            with self.subTest(function=function.__name__):
                with self.assertRaisesRegex(TypeError, "^" + function.__name__ + r"\(\) got an unexpected keyword"):
                    function("trapshade", colours=3)

    def test_a_picture_beyond_this_machine_s_memory_is_refused_before_it_is_kept(self):
        # Its rows alone, which the array keeps, would take all of the memory;
        # what the render needs beside them, a few rows, would fit.
        memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
        side = math.isqrt(memory // 3) + 1
        # Should the picture be taken all the same, it fails here instead of
        # taking this machine's memory.
        limits = resource.getrlimit(resource.RLIMIT_AS)
        with open("/proc/self/status") as status:
            used = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (used + (2 << 30), limits[1]))
        try:
            with self.assertRaises(orbitshade.RenderError) as raised:
                orbitshade.render("trapshade", 1, width=side, height=side, maxiter=1, supersample=1, threads=1)
        finally:
            resource.setrlimit(resource.RLIMIT_AS, limits)
        self.assertEqual(raised.exception.kind, "too-large", str(raised.exception))


# About a second of work on one core, so that there is time to see it run.
LONG = dict(width=400, height=300, maxiter=20000, threads=1, center=(-0.75, 0.1), view_width=0.05)


class Running(unittest.TestCase):
    def test_other_threads_run_during_a_render(self):
        ticks = []
        done = threading.Event()

        def tick():
            while not done.is_set():
                ticks.append(1)
                time.sleep(0.001)

        ticker = threading.Thread(target=tick)
        ticker.start()
        start = len(ticks)
        try:
            orbitshade.render("trapshade", 1, **dict(LONG, width=200, height=150))
            during = len(ticks) - start
        finally:
            done.set()
            ticker.join()
        self.assertGreater(during, 0)

    def test_ctrl_c_stops_a_render(self):
        script = (f"import sys; sys.path.insert(0, {BIN!r}); import orbitshade\n"
                  "print('started', flush=True)\n"
                  f"orbitshade.render('trapshade', 1, **{dict(LONG, width=4000, height=3000)!r})\n")
        child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True, env=ENV)
        try:
            self.assertEqual(child.stdout.readline().strip(), "started")
            time.sleep(0.3)
            child.send_signal(signal.SIGINT)
            _, err = child.communicate(timeout=60)
        finally:
            child.kill()
        self.assertIn("KeyboardInterrupt", err)


ENV = dict(os.environ, ORBITSHADE_PLUGIN_PATH="")

if __name__ == "__main__":
    unittest.main(verbosity=2)
