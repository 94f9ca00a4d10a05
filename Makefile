# SPDX-License-Identifier: MIT
# Quick start: `make gallery` builds the native renderer and renders the
# gallery; `make test` builds and runs every suite on every target.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# The deliverables' targets, and the sanitizer build that only tests run.
TARGETS := native i386 win32
PRESETS := $(TARGETS) sanitize
WINE_ENV := WINEPREFIX=$(CURDIR)/build/win32/wineprefix WINEDEBUG=-all
# What the dependency script installs: the packages of the gallery, of the
# tests, or of the distribution (see scripts/install-deps.sh).
DEPS ?= test
MAKEFLAGS += --no-print-directory

.PHONY: all deps build test gallery readme-images dist dist-check dist-stale bench clean agreement \
        $(addprefix build-,$(PRESETS)) $(addprefix test-,$(PRESETS))

all: build

deps:
	@scripts/install-deps.sh $(DEPS)

build: $(addprefix build-,$(TARGETS))

# The tests and benchmarks come with every full build of the native tree.
build-native: deps
	@scripts/quiet-build.sh native $(JOBS) -DORBITSHADE_BUILD_TESTS=ON -DORBITSHADE_BUILD_BENCH=ON --

$(addprefix build-,i386 win32 sanitize): build-%: deps
	@scripts/quiet-build.sh $* $(JOBS)

$(addprefix test-,$(PRESETS)): test-%: build-%
	ctest --preset $* -j$(JOBS)

# One set of orbits through every method on every target, and on native
# through the SSE2 builds as well (the switch docs/performance.md gives):
# arithmetic results must agree to the bit, log/atan/sin results are
# reported.
agreement: test-native test-i386 test-win32
	mkdir -p build/agreement
	build/native/bin/conformance build/agreement/native.txt
	GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2 build/native/bin/conformance build/agreement/native-sse2.txt
	build/i386/bin/conformance build/agreement/i386.txt
	$(WINE_ENV) wine build/win32/bin/conformance.exe build/agreement/win32.txt
	python3 tests/compare_targets.py build/agreement/native.txt build/agreement/native-sse2.txt \
	    build/agreement/i386.txt build/agreement/win32.txt

# The distribution made from the trees the tests built, and checked as
# `make dist` checks it, into build/dist-check rather than dist/.
dist-check: build
	@scripts/make-dist.sh build/dist-check

# Every suite: the three targets, the sanitizer build with its fixed-count
# fuzz run, the agreement of the targets and the distribution's check. The
# trees are built first: the native install test runs the i386 tree's
# checker, which must not be the last run's.
test: build $(addprefix test-,$(PRESETS)) agreement dist-check

# Every method of the three plug-ins with its preset, with an index page.
# Only the native renderer and the plug-ins: no tests, cross builds or Wine.
# A tree configured before keeps its options.
gallery: DEPS = gallery
gallery: deps
	@if [ -f build/native/CMakeCache.txt ]; then \
	  scripts/quiet-build.sh native $(JOBS) -- orbitshade; \
	else \
	  scripts/quiet-build.sh native $(JOBS) -DORBITSHADE_BUILD_TESTS=OFF -DORBITSHADE_BUILD_BENCH=OFF -- orbitshade; \
	fi
	@./orbitshade gallery -o gallery -q
	@echo "gallery/index.html; the renderer is ./orbitshade (build/native/bin/orbitshade)"

# The README's pictures: four of the gallery's, and the explorer as the
# browser test opens it (headless Chromium: the test's packages).
README_IMAGES := trapshade-1 trapshade-3 dimshade-2 dimshade-early-1
readme-images: gallery
	@for image in $(README_IMAGES); do cp gallery/$$image.png docs/images/; done
	@scripts/install-deps.sh test
	@/usr/bin/python3 tests/serve/browser_test.py build/native/bin/orbitshade build/readme-picture \
	    --picture docs/images/explorer.png

# Archives of an earlier run go first: a failed build leaves none either.
dist: DEPS = dist
dist: dist-stale build
	@scripts/make-dist.sh

dist-stale:
	@rm -f dist/orbitshade-*.tar.xz dist/orbitshade-*.tar.xz.sha256 dist/orbitshade-*.zip dist/orbitshade-*.zip.sha256

# Benchmarks of every routine and of whole renders, instruction counts
# under callgrind, and renders against a plain renderer and the floors under
# them; docs/performance.md explains the figures.
bench: build-native
	python3 bench/micro_report.py build/native/bin/plugin_bench
	python3 bench/callgrind_counts.py build/native/bin
	python3 bench/render_bench.py build/native/bin
	python3 bench/peer_compare.py build/native/bin --rounds 3
	build/native/bin/writer_bench
	python3 bench/render_scaling.py build/native/bin
	python3 bench/serve_bench.py build/native/bin
	python3 bench/serve_hostile.py build/native/bin
	/usr/bin/python3 bench/explorer_page_bench.py build/native/bin
	python3 bench/serve_held.py build/native/bin

clean:
	rm -rf build gallery dist
