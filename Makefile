# The two commands a new user needs: `make demo` and `make test`. CMake does the building.
BUILD ?= build
JOBS ?= $(shell nproc)
# Two tests per core: most tests wait on timers and terminals, and those that measure time take
# a lock (tests/CMakeLists.txt) so that they never run beside each other; many more tests than
# cores on a loaded machine would stretch what they measure.
TEST_JOBS ?= $(shell echo $$(( $$(nproc) * 2 )))
# A busy machine can stall a process for the half second of silence that frames a reply: a test
# that fails runs once more and fails the suite only if it fails again. A fault in the program
# fails every time; ctest's output shows each failed first attempt.
TEST_REPEAT ?= --repeat until-pass:2

SAN_BUILD ?= build-sanitize
# Halt on the first report. Leak checking is off: the logger keeps what it allocates for the
# whole run by design, and the tests overwrite parsed values on purpose. A failed allocation
# returns null, so that the out-of-memory path can be tested.
SAN_ENV = ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:halt_on_error=1 \
          UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

FUZZ_SECONDS ?= 60

PREFIX ?= /usr/local

.PHONY: all deps build build-sanitize demo test fuzz bench install package clean

all: build

deps:
	@sh scripts/install-deps.sh build test

build: deps
	cmake -S . -B $(BUILD) -DTEMPLOG_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)

build-sanitize: deps
	cmake -S . -B $(SAN_BUILD) -DTEMPLOG_WERROR=ON -DTEMPLOG_SANITIZE=ON
	cmake --build $(SAN_BUILD) -j $(JOBS)

demo: build
	@sh scripts/demo.sh $(BUILD)

# Every test twice: as built, and built with AddressSanitizer and UndefinedBehaviorSanitizer.
test: build build-sanitize
	cd $(BUILD) && ctest -j $(TEST_JOBS) $(TEST_REPEAT) --output-on-failure --timeout 300
	cd $(SAN_BUILD) && $(SAN_ENV) ctest -j $(TEST_JOBS) $(TEST_REPEAT) --output-on-failure --timeout 300

# Honours PREFIX and DESTDIR: make install PREFIX=/usr DESTDIR=/tmp/stage
install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

# A Debian package, installable with: sudo apt-get install ./build/templog_*.deb
package: build
	cd $(BUILD) && cpack -G DEB

# What templog costs and how well it keeps time, against the simulator (about two minutes).
bench: build
	$(BUILD)/tests/templog-bench --shim $(BUILD)/tests/liballoc_count.so

# Each libFuzzer target for FUZZ_SECONDS (built with clang++, which it installs as root).
fuzz:
	@sh scripts/fuzz.sh $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) build-fuzz
