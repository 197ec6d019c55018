# Thin wrapper over CMake.
#   make                build the library, nodepeek and nodeserver
#   make demo           build the programs, then run nodeserver with the sample tree and list it
#                       with nodepeek
#   make test           build and run every test (CTest)
#   make test-clang     the same tests built with clang, with the shared library too (build-clang)
#   make format-check   fail when a source file differs from .clang-format's style
#   make test-sanitize  the same tests built with address and undefined-behaviour sanitizers
#   make test-tsan      the same tests built with ThreadSanitizer (build-tsan); both sanitized
#                       runs end by listing the tests they skip and why
#   make install        install into PREFIX (default /usr/local): programs, static and shared
#                       library, headers, CMake package, pkg-config file, man pages (builds
#                       without the tests in build-install, so GoogleTest is not needed)
#   make fuzz           build the libFuzzer targets with clang and run each for FUZZ_TIME seconds
#   make bench          install the peer libraries if missing, build the benchmarks (Release) and
#                       print one table of medians and ratios, then the server load figures
#                       (see bench/README.md)
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD := build
ASAN_BUILD := build-sanitize
TSAN_BUILD := build-tsan
CLANG_BUILD := build-clang
FUZZ_BUILD := build-fuzz
FUZZ_TIME ?= 30
BENCH_BUILD := build-bench
BENCH_PACKAGES := libmsgpack-cxx-dev libprotobuf-dev protobuf-compiler redis-server redis-tools libbenchmark-dev
BENCH_FLAGS ?= --benchmark_repetitions=7 --benchmark_min_time=0.2
SERVER_BENCH_FLAGS ?= --seconds 10
PREFIX ?= /usr/local
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

# The tests a sanitized run skipped, one line each with its reason (from CTest's log).
LIST_SKIPPED = grep -hE '^[A-Za-z0-9_.]+ not run under ' Testing/Temporary/LastTest.log || true

.PHONY: all build demo test test-clang format-check test-sanitize test-tsan install fuzz bench clean

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# Only the programs the demo runs.
demo: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target nodepeek nodeserver
	@sh examples/demo.sh $(BUILD)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# From a build of its own without the tests, so installing needs no GoogleTest; the shared
# library is installed beside the static one.
INSTALL_BUILD := build-install
install:
	cmake -S . -B $(INSTALL_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DNORVEX_TESTS=OFF -DNORVEX_SHARED=ON
	cmake --build $(INSTALL_BUILD) -j $(JOBS)
	cmake --install $(INSTALL_BUILD) --prefix $(PREFIX)

$(CLANG_BUILD)/CMakeCache.txt:
	cmake -S . -B $(CLANG_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DNORVEX_SHARED=ON

test-clang: $(CLANG_BUILD)/CMakeCache.txt
	cmake --build $(CLANG_BUILD) -j $(JOBS)
	cd $(CLANG_BUILD) && ctest --output-on-failure -j $(JOBS)

format-check:
	git ls-files '*.h' '*.cpp' | xargs clang-format --dry-run --Werror

$(ASAN_BUILD)/CMakeCache.txt:
	cmake -S . -B $(ASAN_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DNORVEX_SANITIZE=ON

test-sanitize: $(ASAN_BUILD)/CMakeCache.txt
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)
	@cd $(ASAN_BUILD) && $(LIST_SKIPPED)

$(TSAN_BUILD)/CMakeCache.txt:
	cmake -S . -B $(TSAN_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ -DNORVEX_TSAN=ON

test-tsan: $(TSAN_BUILD)/CMakeCache.txt
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --output-on-failure -j $(JOBS)
	@cd $(TSAN_BUILD) && $(LIST_SKIPPED)

$(FUZZ_BUILD)/CMakeCache.txt:
	cmake -S . -B $(FUZZ_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DNORVEX_FUZZ=ON

fuzz: $(FUZZ_BUILD)/CMakeCache.txt
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	fuzz/run-fuzzers.sh $(FUZZ_BUILD) $(FUZZ_TIME)

bench:
	bench/install-peers.sh $(BENCH_PACKAGES)
	cmake -S . -B $(BENCH_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DNORVEX_BENCH=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target norvex_bench resp_keys nodepeek nodeserver server_load_bench \
	   server_rate broadcast_memory
	bench/listing.sh $(BENCH_BUILD) > $(BENCH_BUILD)/listing.txt
	$(BENCH_BUILD)/bench/norvex_bench --listing-results=$(BENCH_BUILD)/listing.txt $(BENCH_FLAGS)
	$(BENCH_BUILD)/bench/server_load_bench $(SERVER_BENCH_FLAGS)
	bench/server_vs_redis.sh $(BENCH_BUILD)
	$(BENCH_BUILD)/bench/broadcast_memory

clean:
	rm -rf $(BUILD) $(INSTALL_BUILD) $(CLANG_BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD)
