# Two set-up commands for a fresh machine:
#   make demo   builds the library and runs the walk-through
#   make test   installs what is missing, builds from nothing and runs the suite
#               twice: plain, and under AddressSanitizer + UndefinedBehaviorSanitizer;
#               then the thread, fork and exit tests under ThreadSanitizer, the
#               suite built with clang, the library in every build type with
#               g++, clang and MinGW, and ZAVOZI95.DLL's suite under Wine (make test-win32)
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
BUILD    ?= build
ASAN     ?= build-asan
TSAN     ?= build-tsan
CTESTFLAGS ?= --output-on-failure --timeout 300 -j $(JOBS)
# Every tree the suite builds stops on a warning; a user's own cmake does not.
DEVFLAGS ?= -DZAVOZI95_WERROR=ON

.PHONY: all deps build build-asan build-tsan build-win32 build-clang test-clang build-types build-types-win32 tidy test test-plain test-asan test-tsan test-win32 test-win32-if-installable test-valgrind stress fuzz demo bench install uninstall clean

all: build

deps:
	@bash tools/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(DEVFLAGS)
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DZAVOZI95_SANITIZE=ON $(DEVFLAGS)
	cmake --build $(ASAN) -j $(JOBS)

test-plain: build
	cd $(BUILD) && ctest $(CTESTFLAGS)

test-asan: build-asan
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest $(CTESTFLAGS)

# The thread, fork and exit tests under ThreadSanitizer, in a tree of their
# own, with every kind of report on.
TSAN_TARGETS = threads_tests threads_peer loader_peer zor_test_constructor_hook zor_test_destructor_hook zor_user_program zavozi95
build-tsan: deps
	cmake -S . -B $(TSAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZAVOZI95_TSAN=ON -DZAVOZI95_BENCH=OFF $(DEVFLAGS)
	cmake --build $(TSAN) -j $(JOBS) --target $(TSAN_TARGETS)

test-tsan: build-tsan
	cd $(TSAN) && TSAN_OPTIONS=halt_on_error=1 ctest $(CTESTFLAGS) -R '^(Threads|Exit)\.'

# ZAVOZI95.DLL, cross-compiled with MinGW-w64, and its suite under Wine, in a
# tree of its own. make test-win32 fails when the cross compiler or Wine
# cannot be installed; make test says so on one line and goes on without it.
WIN32_BUILD ?= build-win32
build-win32:
	@bash tools/install-deps.sh --win32
	cmake -S . -B $(WIN32_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-w64-mingw32.cmake \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo $(DEVFLAGS)
	cmake --build $(WIN32_BUILD) -j $(JOBS)

test-win32: build-win32
	cd $(WIN32_BUILD) && ctest $(CTESTFLAGS)

test-win32-if-installable:
	@if bash tools/install-deps.sh --win32 >win32-deps.log 2>&1; then rm -f win32-deps.log; \
	  $(MAKE) --no-print-directory test-win32 build-types-win32; \
	else echo "Win32 suite skipped: the cross compiler or Wine could not be installed (see win32-deps.log)"; fi

# The whole suite built with clang as well, in a tree of its own, without a
# sanitizer: another compiler's warnings and its reading of the code's
# undefined corners. It is also the suite's invariant-checking run (every
# segment an export wrote is checked as the export leaves): one more run of
# the suite would cost a tree of its own, this one only a few seconds.
CLANG ?= build-clang
build-clang: deps
	CC=clang CXX=clang++ cmake -S . -B $(CLANG) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZAVOZI95_CHECK_INVARIANTS=ON $(DEVFLAGS)
	cmake --build $(CLANG) -j $(JOBS)

test-clang: build-clang
	cd $(CLANG) && ctest $(CTESTFLAGS)

# clang-tidy over the library's own sources as .clang-tidy sets it (every
# finding an error), from the compile commands of a clang tree of its own
# (with the invariant checks, so that their files are read too).
TIDY ?= build-tidy
LIBRARY_FOLDERS = channels|diagnostics|exports|frame|heap|pagelode|pages|platform|resources
tidy: deps
	CC=clang CXX=clang++ cmake -S . -B $(TIDY) -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DZAVOZI95_TESTS=OFF \
	  -DZAVOZI95_BENCH=OFF -DZAVOZI95_CHECK_INVARIANTS=ON >/dev/null
	run-clang-tidy -p $(TIDY) -j $(JOBS) -quiet '^$(CURDIR)/($(LIBRARY_FOLDERS))/.*\.cpp$$'

# The library alone (no tests, so quick) in each build type a user may pick,
# with each compiler the project supports: an optimiser's warning shows in
# one build type only, and clang warns where g++ is silent.
BUILD_TYPES ?= Debug RelWithDebInfo Release
TYPES_DIR ?= build-types
LIBRARY_ONLY = -DZAVOZI95_TESTS=OFF -DZAVOZI95_BENCH=OFF $(DEVFLAGS)
build-types: deps
	@mkdir -p $(TYPES_DIR); set -e; for type in $(BUILD_TYPES); do for compiler in gcc:g++ clang:clang++; do \
	  tree=$(TYPES_DIR)/$${compiler%%:*}-$$type; echo "== the library with $${compiler%%:*}, $$type ($$tree)"; \
	  CC=$${compiler%%:*} CXX=$${compiler##*:} cmake -S . -B $$tree -DCMAKE_BUILD_TYPE=$$type $(LIBRARY_ONLY) >$(TYPES_DIR)/configure.log 2>&1 \
	    || { cat $(TYPES_DIR)/configure.log; exit 1; }; \
	  cmake --build $$tree -j $(JOBS) --target zavozi95 -- --no-print-directory >$$tree/build.log 2>&1 \
	    || { cat $$tree/build.log; exit 1; }; done; done

build-types-win32:
	@bash tools/install-deps.sh --win32
	@mkdir -p $(TYPES_DIR); set -e; for type in $(BUILD_TYPES); do tree=$(TYPES_DIR)/mingw-$$type; \
	  echo "== ZAVOZI95.DLL with MinGW, $$type ($$tree)"; \
	  cmake -S . -B $$tree -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-w64-mingw32.cmake \
	    -DCMAKE_BUILD_TYPE=$$type $(LIBRARY_ONLY) >$(TYPES_DIR)/configure.log 2>&1 \
	    || { cat $(TYPES_DIR)/configure.log; exit 1; }; \
	  cmake --build $$tree -j $(JOBS) --target zavozi95 -- --no-print-directory >$$tree/build.log 2>&1 \
	    || { cat $$tree/build.log; exit 1; }; done

test: test-plain test-asan test-tsan test-clang build-types test-win32-if-installable

# Only the library and zor, in a tree of their own (no tests, benchmarks or
# their packages); the build's output is kept in a log and shown on failure.
DEMO ?= build-demo
demo:
	@bash tools/install-deps.sh --demo
	@mkdir -p $(DEMO)
	@echo "building the library and zor in $(DEMO)/ ..."
	@{ cmake -S . -B $(DEMO) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZAVOZI95_TESTS=OFF -DZAVOZI95_BENCH=OFF \
	   && cmake --build $(DEMO) -j $(JOBS) --target zavozi95 zor -- --no-print-directory; } \
	   >$(DEMO)/build.log 2>&1 || { cat $(DEMO)/build.log; exit 1; }
	@./$(DEMO)/tools/zor demo

BENCH ?= build-bench
TRACE ?= $(BENCH)/python-trace.bin

# Release build of its own; records the allocation trace of a real program
# once (it is not committed), then runs every benchmark side by side.
bench: deps
	@bash tools/install-deps.sh --bench
	cmake -S . -B $(BENCH) -DCMAKE_BUILD_TYPE=Release -DZAVOZI95_TESTS=OFF
	cmake --build $(BENCH) -j $(JOBS)
	@[ -s $(TRACE) ] || bash bench/record_trace.sh $(BENCH)/bench/liballoc_trace_shim.so $(TRACE)
	./$(BENCH)/bench/pages_bench --json bench/results/pages.json
	./$(BENCH)/bench/switch_bench --json bench/results/switches.json
	./$(BENCH)/bench/lock_bench --json bench/results/lock.json
	./$(BENCH)/bench/thread_bench --json bench/results/threads.json
	./$(BENCH)/bench/map_bench --json bench/results/map.json
	./$(BENCH)/bench/heap_bench --trace $(TRACE) --json bench/results/bench.json --curve bench/results/growth.dat
	gnuplot -e "data='bench/results/growth.dat'; out='bench/results/growth.png'" bench/growth.gp
	@echo "growth curve drawn into bench/results/growth.png"

# The multi-process stress at length: 16 processes of 10^6 operations each,
# then 200 random kills. Each runs in a process of its own.
stress: build
	PAGELODE_ARENA=/zor-stress-$$$$ ZOR_STRESS_OPERATIONS=1000000 ZOR_STRESS_SECONDS=3000 \
	  ./$(BUILD)/tests/reliability_tests --gtest_filter='*ManyProcesses*'
	PAGELODE_ARENA=/zor-stress-$$$$ ZOR_STRESS_KILLS=200 \
	  ./$(BUILD)/tests/reliability_tests --gtest_filter='*Killed*'

# libFuzzer over the corpus for FUZZ_SECONDS (default 10 minutes), with
# clang, AddressSanitizer and UBSan; new inputs go to $(FUZZ)/corpus.
FUZZ ?= build-fuzz
FUZZ_SECONDS ?= 600
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZAVOZI95_FUZZ=ON \
	  -DZAVOZI95_TESTS=OFF -DZAVOZI95_BENCH=OFF
	cmake --build $(FUZZ) -j $(JOBS) --target heap_fuzz
	mkdir -p $(FUZZ)/corpus
	./$(FUZZ)/heap_fuzz -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 -max_len=4096 \
	  $(FUZZ)/corpus fuzz/corpus

# The whole suite under Valgrind's memcheck (plain build; the tests that run
# shell scripts and the benchmark smoke run are left to the other runs).
test-valgrind: build
	cd $(BUILD) && ctest $(CTESTFLAGS) --timeout 1200 -E '^(tools|install|bench|header)\.' \
	  --overwrite MemoryCheckCommand=/usr/bin/valgrind \
	  --overwrite 'MemoryCheckCommandOptions=--error-exitcode=97 --leak-check=no --quiet' -T memcheck

# Only the library, zor, the headers, the pkg-config and CMake files, built
# in Release in a tree of their own with nothing of the tests or benchmarks
# and none of their packages; make uninstall removes exactly what the last
# make install into the same PREFIX put there (the record is kept in
# $(INSTALL_BUILD)/install-record.txt).
PREFIX ?= /usr/local
INSTALL_BUILD ?= build-install
install:
	@bash tools/install-deps.sh --demo
	cmake -S . -B $(INSTALL_BUILD) -DCMAKE_BUILD_TYPE=Release -DZAVOZI95_TESTS=OFF -DZAVOZI95_BENCH=OFF \
	  -DCMAKE_INSTALL_PREFIX=$(abspath $(PREFIX))
	cmake --build $(INSTALL_BUILD) -j $(JOBS) --target zavozi95 zor
	@bash tools/install-tree.sh install $(INSTALL_BUILD) $(abspath $(PREFIX))

uninstall:
	@bash tools/install-tree.sh uninstall $(INSTALL_BUILD) $(abspath $(PREFIX))

clean:
	rm -rf $(BUILD) $(ASAN) $(TSAN) $(BENCH) $(FUZZ) $(DEMO) $(WIN32_BUILD) $(TYPES_DIR) $(CLANG) $(TIDY) $(INSTALL_BUILD)
