# The two commands a new user needs: `make demo` and `make test`. CMake does the building.
BUILD ?= build
# The demo's own build: only templog and templog-sim, no tests, no companion programs.
DEMO_BUILD ?= build-demo
JOBS ?= $(shell nproc)
# The tests mostly wait on timers and terminals: run more of them than there are cores.
TEST_JOBS ?= $(shell echo $$(( $$(nproc) * 3 )))

SAN_BUILD ?= build-sanitize
# Halt on the first report. Leak checking is off: the logger keeps what it allocates for the
# whole run by design, and the tests overwrite parsed values on purpose. A failed allocation
# returns null, so that the out-of-memory path can be tested.
SAN_ENV = ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:halt_on_error=1 \
          UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

FUZZ_SECONDS ?= 60

PREFIX ?= /usr/local

# No "Entering/Leaving directory" lines, neither here nor in the makes that cmake --build runs
# (they inherit MAKEFLAGS).
MAKEFLAGS += --no-print-directory

.PHONY: all deps build build-sanitize demo demo-build test fuzz bench install package clean

all: build

deps:
	@sh scripts/install-deps.sh build test plot

build: deps
	cmake -S . -B $(BUILD) -DTEMPLOG_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)

build-sanitize: deps
	cmake -S . -B $(SAN_BUILD) -DTEMPLOG_WERROR=ON -DTEMPLOG_SANITIZE=ON
	cmake --build $(SAN_BUILD) -j $(JOBS)

# The demo needs nothing but cmake, a C++ compiler and make, and builds nothing but the two
# programs it runs, so that the first data line comes seconds after `make demo`.
demo-build:
	@sh scripts/install-deps.sh build
	@cmake -S . -B $(DEMO_BUILD) --log-level=WARNING --no-warn-unused-cli \
	    -DTEMPLOG_TESTS=OFF -DTEMPLOG_EXPORT=OFF >/dev/null
	@cmake --build $(DEMO_BUILD) -j $(JOBS)

demo: demo-build
	@sh scripts/demo.sh $(DEMO_BUILD)

# Every test twice: as built, and built with AddressSanitizer and UndefinedBehaviorSanitizer.
test: build build-sanitize
	cd $(BUILD) && ctest -j $(TEST_JOBS) --output-on-failure --timeout 300
	cd $(SAN_BUILD) && $(SAN_ENV) ctest -j $(TEST_JOBS) --output-on-failure --timeout 300

# Honours PREFIX and DESTDIR: make install PREFIX=/usr DESTDIR=/tmp/stage
install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

# A Debian package, installable with: sudo apt-get install ./build/templog_*.deb
package: build
	cd $(BUILD) && cpack -G DEB

# What templog costs and how well it keeps time, against the simulator (about two minutes).
bench: build
	$(BUILD)/tests/templog-bench --shim $(BUILD)/tests/liballoc_count.so
	@sh scripts/plot-bench.sh

# Each libFuzzer target for FUZZ_SECONDS (built with clang++, which it installs as root).
fuzz:
	@sh scripts/fuzz.sh $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(DEMO_BUILD) build-fuzz
