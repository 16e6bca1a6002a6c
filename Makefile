# The commands every checkout answers: make run, make check, make bench.
BUILD_DIR ?= build
ASAN_DIR ?= build-asan
RUN_DIR ?= $(BUILD_DIR)/run
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

# Let a fresh clone in another folder reuse what the last build compiled.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: deps build build-asan check test test-asan bench run clean

deps:
	bash scripts/install-deps

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

$(ASAN_DIR)/build.ninja:
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=asan $(CMAKE_FLAGS)

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

build-asan: deps $(ASAN_DIR)/build.ninja
	cmake --build $(ASAN_DIR) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS)

check: test test-asan

# A dedicated server on an empty game directory inside the build tree; type
# commands at its console, "quit" to leave.
run: build
	mkdir -p $(RUN_DIR)/base
	$(BUILD_DIR)/tolva -dedicated -basedir $(RUN_DIR)

bench: build
	$(BUILD_DIR)/bench/tolva_bench

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR)
