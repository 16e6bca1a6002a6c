# The commands every checkout answers: make run, make check, make bench, make fuzz.
BUILD_DIR ?= build
ASAN_DIR ?= build-asan
RUN_DIR ?= $(BUILD_DIR)/run
JOBS ?= $(shell nproc)
FUZZ_DIR ?= build-fuzz
FUZZ_TIME ?= 60
CMAKE_FLAGS ?=

# Let a fresh clone in another folder reuse what the last build compiled.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: deps build build-asan build-run check test test-asan bench run fuzz clean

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

# What make run needs: the engine and the demo level's game directory, none of the tests.
build-run: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS) --target tolva demo_gamedir_files

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS)

check: test test-asan

# A dedicated server on the demo level: the build writes its map and game
# program into $(BUILD_DIR)/run/base, and the scripts kept in run/ are copied
# beside them, so that what the server writes stays out of the repository;
# type commands at its console ("status"), "quit" to leave.
run: build-run
	mkdir -p $(RUN_DIR)
	[ $(RUN_DIR) -ef $(BUILD_DIR)/run ] || cp -R $(BUILD_DIR)/run/base $(RUN_DIR)/
	cp -R run/base $(RUN_DIR)/
	$(BUILD_DIR)/tolva -dedicated -basedir $(RUN_DIR)

# Each benchmark in a process of its own: several start the engine their own
# way, and one left running would stand in the next one's way.
bench: build
	@for name in $$($(BUILD_DIR)/bench/tolva_bench --benchmark_list_tests | sed 's|/.*||' | uniq); do \
		$(BUILD_DIR)/bench/tolva_bench --benchmark_filter="^$$name(/|$$)" || exit 1; \
	done

# libFuzzer targets built with clang, each run for FUZZ_TIME seconds; make
# check replays their seeds and saved crashes without fuzzing.
fuzz: deps
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=fuzz -DCMAKE_C_COMPILER=clang-14 \
		-DCMAKE_CXX_COMPILER=clang++-14 $(CMAKE_FLAGS)
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets
	bash tests/fuzz/run_fuzzers.sh $(FUZZ_DIR) $(FUZZ_TIME)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(FUZZ_DIR)
