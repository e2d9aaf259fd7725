# Entry points on a fresh Debian 12 machine:
#   make run    install what is missing, build, start the desktop program
#   make test   install what is missing, build, run every test (unit, peer, end-to-end)
#   make bench  build the release preset and run the benchmarks
#   make sanitize  build the presets asan (ASan + UBSan, every target) and tsan (the threaded
#               modules' unit tests), run the whole suite under the first and those tests under the
#               second; any sanitizer report fails it (scripts/run-sanitizers.sh)
#   make fuzz   install clang 19 if missing, build the libFuzzer targets (preset fuzz) and run each
#               for FUZZ_RUNS executions (default 10^7), FUZZ_JOBS at a time (default 3)
PRESET ?= debug
JOBS ?= $(shell nproc)
WERROR := $(if $(CI),ON,OFF)
BUILD_DIR := build/$(PRESET)

.PHONY: all deps configure build run test bench sanitize fuzz clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake --preset $(PRESET) -DQUARN_WERROR=$(WERROR) >/dev/null

build: configure
	@cmake --build --preset $(PRESET) -j $(JOBS)

run: build
	@if [ -x $(BUILD_DIR)/quarn/quarn ]; then exec $(BUILD_DIR)/quarn/quarn; \
	else echo "the build left no desktop program at $(BUILD_DIR)/quarn/quarn"; exit 1; fi

test: build
	@ctest --preset $(PRESET) -j $(JOBS)

bench:
	@$(MAKE) --no-print-directory PRESET=release build
	@bash bench/run.sh build/release

sanitize: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	@bash scripts/run-sanitizers.sh $(JOBS)

fuzz: deps
	@bash scripts/install-deps.sh fuzz
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@bash scripts/run-fuzzers.sh build/fuzz

clean:
	rm -rf build
