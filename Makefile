# Entry points on a fresh Debian 12 machine:
#   make run    install what is missing, build, start the desktop program
#   make test   install what is missing, build, run every test (unit, peer, end-to-end)
#   make bench  build the release preset and run the benchmarks
PRESET ?= debug
JOBS ?= $(shell nproc)
WERROR := $(if $(CI),ON,OFF)
BUILD_DIR := build/$(PRESET)

.PHONY: all deps configure build run test bench clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake --preset $(PRESET) -DQUARN_WERROR=$(WERROR) >/dev/null

build: configure
	@cmake --build --preset $(PRESET) -j $(JOBS)

run: build
	@if [ -x $(BUILD_DIR)/quarn/quarn ]; then exec $(BUILD_DIR)/quarn/quarn; \
	else echo "the desktop program is not built yet (see README: not yet done)"; exit 1; fi

test: build
	@ctest --preset $(PRESET) -j $(JOBS)

bench:
	@$(MAKE) --no-print-directory PRESET=release build
	@bash bench/run.sh build/release

clean:
	rm -rf build
