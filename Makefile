# Thin front end over CMake. `make test` and `make demo` work on a fresh
# Debian machine: missing tools are installed first when run as root.
BUILD     ?= build
# The demo builds only the library and the tool, in a directory of its own,
# so it needs no test framework.
DEMO_BUILD ?= build-demo
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=

.PHONY: all deps configure build test demo bench install docs clean

all: build

deps:
	@sh scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# As root the suite runs in a private network namespace with only loopback
# up and a multicast route on it, so no test traffic can leave the machine.
test: build
	@sh scripts/run-tests.sh $(BUILD)

demo:
	@sh scripts/install-deps.sh demo
	cmake -S . -B $(DEMO_BUILD) -DTALON_BUILD_TESTS=OFF -DTALON_BUILD_MAN=OFF $(CMAKE_ARGS)
	cmake --build $(DEMO_BUILD) -j $(JOBS) --target talon_tool
	$(DEMO_BUILD)/tools/talon demo

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b" || exit 1; done

# API reference of talon.h, keel.h and talon.hpp in $(BUILD)/docs/html; a
# warning (an undocumented declaration) fails it.
docs:
	@sh scripts/install-deps.sh
	@mkdir -p $(BUILD)/docs
	TALON_DOCS_OUTPUT=$(BUILD)/docs doxygen docs/Doxyfile

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) $(DEMO_BUILD)
