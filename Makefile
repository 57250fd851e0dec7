# Thin layer over CMake. `make run` and `make test` do the whole set-up on a fresh Debian 12 machine.
BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
# Share the compiler cache between checkouts in different folders.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: all setup test-setup configure build test run bench asan tsan fuzz clean

all: build

setup:
	@bash scripts/setup

configure:
	@if [ ! -f $(BUILD_DIR)/CMakeCache.txt ]; then \
	  cmake -S . -B $(BUILD_DIR) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS); \
	fi

build: configure
	@cmake --build $(BUILD_DIR) --parallel $(JOBS)

# The tests are configured once GoogleTest is there (a build folder made by `make run` has none).
test-setup:
	@bash scripts/setup test

test: test-setup configure
	@if [ ! -f $(BUILD_DIR)/tests/CTestTestfile.cmake ]; then cmake $(BUILD_DIR) >/dev/null; fi
	@cmake --build $(BUILD_DIR) --parallel $(JOBS)
	@cd $(BUILD_DIR) && ctest --output-on-failure --parallel $(JOBS)

# The main job: start the app on the default catalog (lumatrove.db in $LUMATROVE_DATA_DIR, else in
# ~/.lumatrove), creating it on first use; with DIR=folder that folder is scanned into it first.
# The page opens in a browser where there is a display, and its address is printed either way.
# Ctrl-C stops the server.
DIR ?=
run: setup
	@echo "make run: building the programs, their modules and the place data (not the tests), then starting Lumatrove"
	@$(MAKE) --no-print-directory configure
	@cmake --build $(BUILD_DIR) --parallel $(JOBS) --target lumatrove_programs
	@catalog="$${LUMATROVE_DATA_DIR:-$$HOME/.lumatrove}/lumatrove.db"; \
	if [ -n "$(DIR)" ]; then $(BUILD_DIR)/lumatrove scan "$(DIR)" --db "$$catalog" || exit $$?; fi; \
	exec $(BUILD_DIR)/lumatrove launch --db "$$catalog" --create-db

bench: configure
	@bash scripts/setup bench
	@cmake --build $(BUILD_DIR) --parallel $(JOBS)
	@bash scripts/run-bench $(BUILD_DIR)

# Sanitizer builds: the whole suite under ASan+UBSan, or under ThreadSanitizer.
asan: test-setup
	@$(MAKE) --no-print-directory test BUILD_DIR=build-asan CMAKE_FLAGS="-DLUMATROVE_SANITIZE=ON -DLUMATROVE_BUILD_BENCH=OFF"

tsan: test-setup
	@$(MAKE) --no-print-directory test BUILD_DIR=build-tsan CMAKE_FLAGS="-DLUMATROVE_TSAN=ON -DLUMATROVE_BUILD_BENCH=OFF"

# The fuzz targets (fuzz/), built with clang's libFuzzer in build-fuzz, each run for FUZZ_SECONDS on
# its kept corpus; `make test` replays the kept corpora in the ordinary build.
FUZZ_SECONDS ?= 60
fuzz:
	@bash scripts/setup fuzz
	@JOBS=$(JOBS) bash scripts/run-fuzz build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build build-asan build-tsan build-fuzz
