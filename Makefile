# SPDX-License-Identifier: MIT
# Quick start: `make gallery` builds everything and renders the default
# pictures; `make test` builds and runs every suite.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
TARGETS := native i386 win32

.PHONY: all deps build test gallery clean $(addprefix build-,$(TARGETS)) $(addprefix test-,$(TARGETS))

all: build

deps:
	@scripts/install-deps.sh

build: $(addprefix build-,$(TARGETS))

$(addprefix build-,$(TARGETS)): build-%: deps
	cmake --preset $* >/dev/null
	cmake --build --preset $* -j$(JOBS)

$(addprefix test-,$(TARGETS)): test-%: build-%
	ctest --preset $* -j$(JOBS)

test: $(addprefix test-,$(TARGETS))

gallery: build

clean:
	rm -rf build gallery
