# The two commands a new user needs: `make demo` and `make test`. CMake does the building.
BUILD ?= build
JOBS ?= $(shell nproc)
# The tests mostly wait on timers and terminals: run more of them than there are cores.
TEST_JOBS ?= $(shell echo $$(( $$(nproc) * 3 )))

.PHONY: all deps build demo test clean

all: build

deps:
	@sh scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DTEMPLOG_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	@sh scripts/demo.sh $(BUILD)

test: build
	cd $(BUILD) && ctest -j $(TEST_JOBS) --output-on-failure --timeout 300

clean:
	rm -rf $(BUILD)
