# SPDX-License-Identifier: MIT
# Quick start: `make gallery` builds everything and renders the default
# pictures; `make test` builds and runs every suite.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# The deliverables' targets, and the sanitizer build that only tests run.
TARGETS := native i386 win32
PRESETS := $(TARGETS) sanitize
WINE_ENV := WINEPREFIX=$(CURDIR)/build/win32/wineprefix WINEDEBUG=-all

.PHONY: all deps build test gallery dist bench clean agreement \
        $(addprefix build-,$(PRESETS)) $(addprefix test-,$(PRESETS))

all: build

deps:
	@scripts/install-deps.sh

build: $(addprefix build-,$(TARGETS))

$(addprefix build-,$(PRESETS)): build-%: deps
	cmake --preset $* >/dev/null
	cmake --build --preset $* -j$(JOBS)

$(addprefix test-,$(PRESETS)): test-%: build-%
	ctest --preset $* -j$(JOBS)

# One set of orbits through every method on every target: arithmetic results
# must agree to the bit, log/atan/sin results are reported.
agreement: test-native test-i386 test-win32
	mkdir -p build/agreement
	build/native/bin/conformance build/agreement/native.txt
	build/i386/bin/conformance build/agreement/i386.txt
	$(WINE_ENV) wine build/win32/bin/conformance.exe build/agreement/win32.txt
	python3 tests/compare_targets.py build/agreement/native.txt \
	    build/agreement/i386.txt build/agreement/win32.txt

# Every suite: the three targets, the sanitizer build with its fixed-count
# fuzz run, and the agreement of the targets.
test: $(addprefix test-,$(PRESETS)) agreement

# Every method of the three plug-ins on a default view, with an index page.
gallery: build
	build/native/bin/orbitshade gallery -o gallery

dist: build
	scripts/make-dist.sh

# Benchmarks of every routine and of whole renders, and instruction counts
# under callgrind; docs/performance.md explains the figures.
bench: build-native
	python3 bench/micro_report.py build/native/bin/plugin_bench
	python3 bench/callgrind_counts.py build/native/bin
	python3 bench/render_bench.py build/native/bin

clean:
	rm -rf build gallery dist
