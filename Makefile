# Quick start:
#   make demo   installs what is missing, builds, and shows dbtrawl watching a
#               real MariaDB session live on the loopback interface (root)
#   make test-unit  builds and runs the unit tests alone (ctest -L unit:
#               about a second)
#   make test   installs what is missing, builds, and runs every test, also
#               under AddressSanitizer and UndefinedBehaviorSanitizer, and
#               runs each fuzz target for a few seconds
#   make install  installs dbtrawl, dbtrawl-read and the manual page under
#               PREFIX (default /usr/local), below DESTDIR when given
#   make deb    builds a Debian package of the same (in BUILD)
#   make tidy   clang-tidy over every source of the build (.clang-tidy);
#               make test runs it over the program's own sources (src/)
#   make test-tsan  the tests of live capture, of reading captures and of
#               the decoding threads under ThreadSanitizer (not part of
#               make test, for its time: run with the benchmarks)
BUILD ?= build
SAN_BUILD ?= build-sanitize
FUZZ_BUILD ?= build-fuzz
TSAN_BUILD ?= build-tsan
# The tests that run the programs' threads: live capture, reading captures,
# the frame queue, the metrics scraped while decoding counts.
TSAN_TESTS ?= Live|Read|Threads|Signals|Output|FrameQueue|Metrics
# Those that measure memory or run valgrind, which a ThreadSanitizer build cannot.
TSAN_SKIP ?= Memcheck|NoLeak|MemoryStaysFlat
FUZZ_SECONDS ?= 10
# A test that captures live traffic in a namespace can meet a loaded
# machine's capture seeing a frame after the acknowledgement of it: such a
# failure is run once more (the output shows both runs). CTEST_RETRY= turns
# that off.
CTEST_RETRY ?= --repeat until-pass:2
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
CMAKE_FLAGS ?=

.PHONY: all deps build install deb build-sanitize build-fuzz build-tsan test test-unit test-plain test-sanitize test-fuzz test-tidy test-tsan tidy demo bench clean

all: build

deps:
	scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX)

deb: build
	cd $(BUILD) && cpack -G DEB
	@ls $(BUILD)/dbtrawl_*.deb

build-sanitize: deps
	cmake -S . -B $(SAN_BUILD) -G Ninja -DDBTRAWL_SANITIZE=ON -DDBTRAWL_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build $(SAN_BUILD) -j $(JOBS)

test-unit: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -L unit

test-plain: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) $(CTEST_RETRY)

build-fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DDBTRAWL_FUZZ=ON -DDBTRAWL_TESTS=OFF -DDBTRAWL_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

test-sanitize: build-sanitize
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS) $(CTEST_RETRY)

build-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DDBTRAWL_TSAN=ON -DDBTRAWL_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target dbtrawl dbtrawl-read dbtrawl_unit_tests dbtrawl_e2e_tests dbtrawl_live_tests

test-tsan: build-tsan
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)' -E '$(TSAN_SKIP)'

test-fuzz: build-fuzz
	fuzz/run-fuzzers.sh $(FUZZ_SECONDS) $(FUZZ_BUILD)

test-tidy: build
	scripts/install-deps.sh --tidy
	scripts/tidy.sh $(BUILD) $(JOBS) src

test: test-plain test-sanitize test-fuzz test-tidy

tidy:
	scripts/install-deps.sh --tidy
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	scripts/tidy.sh $(BUILD) $(JOBS)

demo: build
	scripts/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(FUZZ_BUILD) $(TSAN_BUILD)
