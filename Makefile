# The two commands a new user needs: `make demo` and `make test`. CMake does the building.
BUILD ?= build
# The demo's own build: only templog and templog-sim, no tests, no companion programs.
DEMO_BUILD ?= build-demo
JOBS ?= $(shell nproc)
# Two tests per core: most tests wait on timers and terminals, and those that measure time take
# a lock (tests/CMakeLists.txt) so that they never run beside each other; many more tests than
# cores on a loaded machine would stretch what they measure.
TEST_JOBS ?= $(shell echo $$(( $$(nproc) * 2 )))

SAN_BUILD ?= build-sanitize
# Halt on the first report. Leak checking is off: the logger keeps what it allocates for the
# whole run by design, and the tests overwrite parsed values on purpose. A failed allocation
# returns null, so that the out-of-memory path can be tested.
SAN_ENV = ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:halt_on_error=1 \
          UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

FUZZ_SECONDS ?= 60
SOAK_POLLS ?= 2000

PREFIX ?= /usr/local

# No "Entering/Leaving directory" lines, neither here nor in the makes that cmake --build runs
# (they inherit MAKEFLAGS).
MAKEFLAGS += --no-print-directory

.PHONY: all deps build build-sanitize demo demo-build test test-drivers test-systemd fuzz bench soak \
        fleet-hosts install package package-check clean

all: build

deps:
	@sh scripts/install-deps.sh build test export plot browser fleet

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

# Every test twice: as built, and built with AddressSanitizer and UndefinedBehaviorSanitizer;
# then once on the real serial drivers, and the packages under a real systemd, in virtual machines.
# Each test runs once, but for the framing tests: a busy machine can stall a process for the half
# second of silence that frames a reply, so one of those that fails runs once more. After each
# build's run, scripts/ctest.sh names the tests that failed their first try.
test: build build-sanitize
	bash scripts/ctest.sh $(BUILD) $(TEST_JOBS)
	$(SAN_ENV) bash scripts/ctest.sh $(SAN_BUILD) $(TEST_JOBS)
	@$(MAKE) --no-print-directory test-drivers
	@$(MAKE) --no-print-directory test-systemd
	@$(MAKE) --no-print-directory test-arm TEST_ARM_PARTS="$(TEST_ARM_CI_PARTS)"

# templog on the Linux drivers of /dev/ttyUSB1 (ftdi_sio), /dev/ttyS1 (8250), /dev/ttyACM0
# (cdc_acm, on a USB gadget inside the guest) and /dev/ttyUSB0 (ch341, on a CH34x gadget through
# FunctionFS inside the guest) in a QEMU guest built from Debian's kernel and busybox (cached in
# $(BUILD)/drivers; 3 to 3.5 minutes under TCG).
test-drivers: build
	@sh scripts/install-deps.sh drivers
	JOBS=$(JOBS) sh tests/drivers/build-guest.sh $(BUILD)/drivers .
	python3 tests/drivers/run.py --guest $(BUILD)/drivers --sim $(BUILD)/templog-sim

# The two packages installed with apt in a booted Debian guest (systemd as PID 1, udev, Debian's
# kernel, mosquitto; cached in $(BUILD)/systemd, about a minute to make), their units, timers
# and sandbox run there against the simulator on QEMU's FT232 (about five minutes under TCG).
test-systemd: PACKAGE_ARCHS = $(NATIVE_ARCH)
test-systemd: build package
	@sh scripts/install-deps.sh systemd
	sh tests/systemd/build-guest.sh $(BUILD)
	python3 tests/systemd/run.py --guest $(BUILD)/systemd --debs $(BUILD)/deb --sim $(BUILD)/templog-sim

# templog on arm64 and armhf (a Raspberry Pi's two Debian architectures): the cross builds with
# Debian's cross compilers and multiarch libraries (in $(BUILD)-arm64 and $(BUILD)-armhf), the
# normal suite under qemu-user with the tests that cannot run emulated left out by name, and the
# readings past 2038, both packages cross built and lintian clean, then installed, run and
# purged in a minimal Debian of each architecture, and test-drivers' scenarios on QEMU's arm64
# virt board (cached in $(BUILD)-arm64/drivers; 3 minutes on 4 cores, the guest made the first
# time included); a closing line per part (scripts/test-arm.sh). TEST_ARM_PARTS picks parts:
# build suite y2038 package package-check drivers. All of them take about 18 minutes on 15 busy
# cores, the two suites 4.5 minutes each. make test runs the cross builds, the readings past
# 2038 and the packages (lintian included), TEST_ARM_CI_PARTS: on two cores the emulated
# installs and the arm64 driver guest would add 6 minutes to .ci/run's 51 (8 to 11 beside a busy
# loop on each core), so that they, like the suites, run in make test-arm alone.
TEST_ARM_PARTS ?= build suite y2038 package package-check drivers
TEST_ARM_CI_PARTS ?= build y2038 package
.PHONY: test-arm
test-arm: deps
	@sh scripts/install-deps.sh arm package package-check drivers
	@sh scripts/test-arm.sh $(BUILD) $(JOBS) $(TEST_ARM_PARTS)

# Honours PREFIX and DESTDIR: make install PREFIX=/usr DESTDIR=/tmp/stage
install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

# The two Debian packages, templog and templog-export, built by dpkg-buildpackage from debian/
# and checked with lintian and hardening-check, for each of PACKAGE_ARCHS: this machine's own
# into $(BUILD)/deb/, arm64 and armhf (a Raspberry Pi's 64-bit and 32-bit systems) cross built
# with dpkg-buildpackage -a into $(BUILD)/deb-arm64/ and $(BUILD)/deb-armhf/. Install them with
# sudo apt-get install ./build/deb/templog_*.deb, or on a Pi ./templog_*_arm64.deb.
NATIVE_ARCH := $(shell dpkg --print-architecture 2>/dev/null)
PACKAGE_ARCHS ?= $(sort $(NATIVE_ARCH) arm64 armhf)
package:
	@sh scripts/install-deps.sh build package $(if $(filter-out $(NATIVE_ARCH),$(PACKAGE_ARCHS)),arm)
	$(foreach arch,$(PACKAGE_ARCHS),sh scripts/package.sh $(BUILD) $(JOBS) $(arch) &&) true

# The arm64 and armhf packages alone.
.PHONY: package-arm
package-arm: PACKAGE_ARCHS = arm64 armhf
package-arm: package

# The package installed into a throwaway minimal Debian, run there, removed and purged, and
# nothing of it left (the first run fetches that Debian; later runs reuse it). It checks this
# machine's own package, so it builds only that one; make test-arm checks the ARM ones.
package-check: PACKAGE_ARCHS = $(NATIVE_ARCH)
package-check: package
	@sh scripts/install-deps.sh package-check
	sh scripts/package-check.sh $(BUILD)

# What templog costs and how well it keeps time, against the simulator (about two minutes),
# then templog-export's latency, wake-ups, memory and speed (about one minute), its cost per
# line against tail -F | mosquitto_pub (about three minutes) and the fleet.
bench: build
	$(BUILD)/tests/templog-bench --shim $(BUILD)/tests/liballoc_count.so
	$(BUILD)/export/templog-export-bench
	$(BUILD)/export/templog-export-http-bench
	$(BUILD)/export/templog-export-backlog-bench
	/usr/bin/python3 bench/pipeline.py $(BUILD)
	/usr/bin/python3 bench/fleet.py $(BUILD)
	@sh scripts/plot-bench.sh

# templog and templog-export side by side for SOAK_POLLS polls at half a second (2000: about 17
# minutes), sampled every 100 polls; fails when memory, descriptors, CPU per poll, the period's
# error or the log's bytes per poll grow, or when a line is not as sent. Not part of make test.
soak: build
	@sh scripts/install-deps.sh export
	SOAK_POLLS=$(SOAK_POLLS) /usr/bin/python3 scripts/soak.py $(BUILD)

# FLEET_HOSTS hosts (default 10) of FLEET_PER_HOST loggers (10) at -t 5, each host a network
# namespace on a bridge of its own, feeding one mosquitto, Prometheus and InfluxDB, with a
# partition, delay and jitter, a broker restart, InfluxDB away and exporters killed; then checks
# that nothing was lost and prints what each part cost (bench/fleet_hosts.py). As root; about
# ten minutes. Not part of make test, which runs its small variant (3 hosts).
fleet-hosts: build
	@sh scripts/install-deps.sh export fleet
	/usr/bin/python3 bench/fleet_hosts.py $(BUILD)

# Each libFuzzer target for FUZZ_SECONDS (built with clang++, which it installs as root).
fuzz:
	@sh scripts/fuzz.sh $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(DEMO_BUILD) build-fuzz
