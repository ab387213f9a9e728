# Quick start:
#   make demo   installs what is missing, builds, and shows dbtrawl watching a
#               real MariaDB session live on the loopback interface (root)
#   make test   installs what is missing, builds, and runs every test, also
#               under AddressSanitizer and UndefinedBehaviorSanitizer
BUILD ?= build
SAN_BUILD ?= build-sanitize
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build build-sanitize test test-plain test-sanitize demo bench clean

all: build

deps:
	scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

build-sanitize: deps
	cmake -S . -B $(SAN_BUILD) -G Ninja -DDBTRAWL_SANITIZE=ON -DDBTRAWL_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build $(SAN_BUILD) -j $(JOBS)

test-plain: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-sanitize: build-sanitize
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)

test: test-plain test-sanitize

demo: build
	scripts/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
