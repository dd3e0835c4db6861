# Thin front end over CMake. `make test` and `make demo` work on a fresh
# Debian machine: missing tools are installed first when run as root.
BUILD     ?= build
# The demo builds only the library and the tool, in a directory of its own,
# so it needs no test framework.
DEMO_BUILD ?= build-demo
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=

.PHONY: all deps configure build test demo bench install docs clean test-i686 test-win32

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

# Cross targets, each from a clean tree of its own: 32-bit Linux, and
# 32-bit Windows (MinGW) run under wine.
BUILD_I686  ?= build-i686
BUILD_WIN32 ?= build-win32

test-i686:
	@sh scripts/install-deps.sh i686
	rm -rf $(BUILD_I686)
	cmake -S . -B $(BUILD_I686) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchains/i686-linux.cmake -DTALON_WERROR=ON $(CMAKE_ARGS)
	cmake --build $(BUILD_I686) -j $(JOBS)
	@sh scripts/run-tests.sh $(BUILD_I686)

test-win32:
	@sh scripts/install-deps.sh win32
	rm -rf $(BUILD_WIN32)
	cmake -S . -B $(BUILD_WIN32) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchains/i686-mingw-w64.cmake -DTALON_WERROR=ON $(CMAKE_ARGS)
	cmake --build $(BUILD_WIN32) -j $(JOBS)
	@sh scripts/run-tests.sh $(BUILD_WIN32)
