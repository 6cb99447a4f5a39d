# The two set-up commands: `make run` and `make test`. Each installs what it
# needs, configures, builds, and then runs the program or the tests.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

WIN_BUILD = build-windows
# The Windows library cache and Wine's prefix live in the home folder.
export HOME ?= $(shell getent passwd $$(id -u) | cut -d: -f6)

.PHONY: all deps configure build run demo-update test test-windows test-release test-repeat test-asan test-tsan fuzz windows bench clean format

all: build

deps:
	./scripts/install-deps

# CI builds with warnings as errors (.ci/run sets WERROR=ON).
WERROR ?= OFF

configure: deps
	cmake --preset linux -B $(BUILD) -DDUSKHOLLOW_WERROR=$(WERROR) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# With no settings, a demo of the whole product on loopback: the demo site and
# an update host answering "no update" (scripts/demo). SITE=... UPDATES=...
# build and run a real flavour instead. Without a display the window opens
# on a virtual one (Xvfb).
export SITE UPDATES
run:
	@./scripts/demo run --build $(BUILD)

# The demo, with an update on offer: 0.1.6 made by packaging/release with a
# throwaway key, downloaded, verified and handed to a stand-in installer.
demo-update:
	@./scripts/demo update --build $(BUILD)

# The Linux build's tests, then the Windows leg: the cross-built program
# and its unit tests under Wine, then the release tooling's tests, which
# need the Windows toolchain (DUSKHOLLOW_SKIP_WINDOWS=1 skips both).
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE release
	@if [ -n "$$DUSKHOLLOW_SKIP_WINDOWS" ]; then \
		echo "make test: Windows and release legs skipped (DUSKHOLLOW_SKIP_WINDOWS is set)"; \
	else \
		$(MAKE) --no-print-directory test-windows && \
		$(MAKE) --no-print-directory test-release; \
	fi

# Cross-builds the libraries (once, cached) and the Windows program.
windows:
	./scripts/install-deps windows
	prefix="$$(./scripts/build-windows-deps | tail -n 1)" && \
		DUSKHOLLOW_WIN_PREFIX="$$prefix" cmake --preset windows-cross -DDUSKHOLLOW_WERROR=$(WERROR)
	cmake --build $(WIN_BUILD) -j $(JOBS)

test-windows: windows
	cd $(WIN_BUILD) && ctest --output-on-failure -j $(JOBS)

# Real releases made with packaging/release, installed under Wine and
# updated to by the program.
test-release: build
	./scripts/install-deps release
	cd $(BUILD) && ctest --output-on-failure -L release

# Finds the tests that fail by chance: the e2e label ROUNDS times and the
# Wine leg WINE_ROUNDS times (0 skips it and its build), pinned to CORES
# with a busy loop per core beside them; prints per test how many rounds
# failed. TESTS=regex runs only some. Never part of `make test`.
ROUNDS ?= 20
WINE_ROUNDS ?= 3
CORES ?= 0,1
TESTS ?=
test-repeat: build
	@if [ "$(WINE_ROUNDS)" != 0 ]; then $(MAKE) --no-print-directory windows; fi
	./scripts/test-repeat --build $(BUILD) --windows-build $(WIN_BUILD) --rounds $(ROUNDS) \
		--wine-rounds $(WINE_ROUNDS) --cores $(CORES) --tests '$(TESTS)'

# The Linux tests under the sanitizers, in build folders of their own.
# Leak checks are off: GTK and WebKit keep process-long allocations.
# The end-to-end tests run a second time optimised: inlining decides which
# copy of an inline function the linker keeps, and some faults live there.
ASAN_ENV = ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1
test-asan:
	./scripts/install-deps
	cmake --preset asan $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && $(ASAN_ENV) ctest --output-on-failure -j $(JOBS) -LE release
	cmake --preset asan-release $(CMAKE_FLAGS)
	cmake --build build-asan-release -j $(JOBS)
	cd build-asan-release && $(ASAN_ENV) ctest --output-on-failure -j $(JOBS) -L e2e

test-tsan:
	./scripts/install-deps
	cmake --preset tsan $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=second_deadlock_stack=1 \
		ctest --output-on-failure -j $(JOBS) -LE 'release|e2e'

# The fuzz targets (fuzz/), each run for FUZZ_SECONDS, JOBS at a time.
FUZZ_SECONDS ?= 600
fuzz:
	./scripts/install-deps fuzz
	cmake --preset fuzz $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS) --target fuzz_targets
	./scripts/fuzz build-fuzz $(FUZZ_SECONDS) $(JOBS) $(FUZZ_TARGETS)

# Benchmarks in their own Release build: start-up, the update pipeline, the
# bridge and sizes, each against its floor (bench/run.py; bench/results.json).
bench:
	./scripts/install-deps bench
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DDUSKHOLLOW_BENCH=ON $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS) --target duskhollow duskhollow_bench bare_webview
	python3 bench/run.py build-bench

format:
	find base platform context update host src tests bench fuzz -name '*.cpp' -o -name '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(WIN_BUILD) build-bench build-asan build-asan-release build-tsan build-fuzz
