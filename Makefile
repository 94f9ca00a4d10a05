# SPDX-License-Identifier: MIT
# Quick start: `make gallery` builds everything and renders the default
# pictures; `make test` builds and runs every suite.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
TARGETS := native i386 win32
WINE_ENV := WINEPREFIX=$(CURDIR)/build/win32/wineprefix WINEDEBUG=-all

.PHONY: all deps build test gallery dist clean agreement \
        $(addprefix build-,$(TARGETS)) $(addprefix test-,$(TARGETS))

all: build

deps:
	@scripts/install-deps.sh

build: $(addprefix build-,$(TARGETS))

$(addprefix build-,$(TARGETS)): build-%: deps
	cmake --preset $* >/dev/null
	cmake --build --preset $* -j$(JOBS)

$(addprefix test-,$(TARGETS)): test-%: build-%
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

test: $(addprefix test-,$(TARGETS)) agreement

# Every method of the three plug-ins on a default view, with an index page.
gallery: build
	build/native/bin/orbitshade gallery -o gallery

dist: build
	scripts/make-dist.sh

clean:
	rm -rf build gallery dist
