# Thin layer over CMake. `make run` and `make test` do the whole set-up on a fresh Debian 12 machine.
BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
# Share the compiler cache between checkouts in different folders.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: all setup configure build test run bench asan tsan fuzz clean

all: build

setup:
	@bash scripts/setup

configure:
	@if [ ! -f $(BUILD_DIR)/CMakeCache.txt ]; then \
	  cmake -S . -B $(BUILD_DIR) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS); \
	fi

build: configure
	@cmake --build $(BUILD_DIR) --parallel $(JOBS)

test: setup build
	@cd $(BUILD_DIR) && ctest --output-on-failure --parallel $(JOBS)

# The main job: start the app on the default catalog (lumatrove.db in $LUMATROVE_DATA_DIR, else in
# ~/.lumatrove), creating it on first use; with DIR=folder that folder is scanned into it first.
# The page opens in a browser where there is a display, and its address is printed either way.
# Ctrl-C stops the server.
DIR ?=
run: setup build
	@catalog="$${LUMATROVE_DATA_DIR:-$$HOME/.lumatrove}/lumatrove.db"; \
	if [ -n "$(DIR)" ]; then $(BUILD_DIR)/lumatrove scan "$(DIR)" --db "$$catalog" || exit $$?; fi; \
	exec $(BUILD_DIR)/lumatrove launch --db "$$catalog" --create-db

bench: setup build
	@bash scripts/run-bench $(BUILD_DIR)

# Sanitizer builds: the whole suite under ASan+UBSan, or under ThreadSanitizer.
asan: setup
	@$(MAKE) --no-print-directory test BUILD_DIR=build-asan CMAKE_FLAGS="-DLUMATROVE_SANITIZE=ON -DLUMATROVE_BUILD_BENCH=OFF"

tsan: setup
	@$(MAKE) --no-print-directory test BUILD_DIR=build-tsan CMAKE_FLAGS="-DLUMATROVE_TSAN=ON -DLUMATROVE_BUILD_BENCH=OFF"

# The fuzz targets (fuzz/), built with clang's libFuzzer in build-fuzz, each run for FUZZ_SECONDS on
# its kept corpus; `make test` replays the kept corpora in the ordinary build.
FUZZ_SECONDS ?= 60
fuzz: setup
	@JOBS=$(JOBS) bash scripts/run-fuzz build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build build-asan build-tsan build-fuzz
