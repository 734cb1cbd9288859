# tupo: make test runs every test, make demo profiles the example program.
# Both install what they need first (Debian packages, through apt-get).

BUILD        ?= build
WIN_BUILD    := $(BUILD)/windows
NATIVE_BUILD := $(BUILD)/native
JOBS         ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX       ?= /usr/x86_64-w64-mingw32

export WINEPREFIX ?= $(abspath $(BUILD))/wineprefix
export WINEDEBUG  ?= -all

WINE := tools/with-wineserver

# The builds' own makes (cmake --build) inherit this: no "Entering
# directory" lines around every step of theirs.
MAKEFLAGS += --no-print-directory

.PHONY: all deps windows native test bench demo demo-build demo-startup install clean

all: windows

deps:
	@tools/install-deps

WIN_CONFIGURE := cmake -S . -B $(WIN_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw64-posix.cmake \
                 -DCMAKE_BUILD_TYPE=RelWithDebInfo

# The product: tupo.dll and everything else for 64-bit Windows.
windows: deps
	$(WIN_CONFIGURE)
	cmake --build $(WIN_BUILD) -j$(JOBS)

# What the demo runs, and only that: tupo.dll with the host stand-in, the
# demo and its DLL. The build's own output goes to a log, shown only when it
# fails, so that what the demo prints fits a screen.
DEMO_LOG := $(BUILD)/demo-build.log
demo-build: deps
	@mkdir -p $(BUILD)
	@echo "Building tupo.dll and the demo (log: $(DEMO_LOG))"
	@{ $(WIN_CONFIGURE) && cmake --build $(WIN_BUILD) -j$(JOBS) --target demo; } >$(DEMO_LOG) 2>&1 || \
	 { tail -n 30 $(DEMO_LOG); echo "make: the demo's build failed; all of it is in $(DEMO_LOG)"; exit 1; }

# The portable core built natively with address and undefined-behaviour
# sanitizers, for its unit tests.
native: deps
	cmake -S . -B $(NATIVE_BUILD) -DTUPO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DTUPO_BUILD_BENCH=OFF \
	      -DTUPO_WINDOWS_BIN=$(abspath $(WIN_BUILD))/bin
	cmake --build $(NATIVE_BUILD) -j$(JOBS)

# The main job: profile the example program with both modes and write both
# reports into $(BUILD)/reports.
demo: demo-build
	@$(WINE) tools/run-demo $(WIN_BUILD)/bin $(BUILD)/reports

# The same with capture started at load, before main, by the environment.
demo-startup: demo-build
	@tupo=startup $(WINE) tools/run-demo $(WIN_BUILD)/bin $(BUILD)/reports-startup

test: windows native
	$(WINE) ctest --test-dir $(WIN_BUILD) --output-on-failure -j$(JOBS)
	ctest --test-dir $(NATIVE_BUILD) --output-on-failure -j$(JOBS)

clean:
	rm -rf $(BUILD)

# Benchmarks (not tests): each prints figures measured side by side in one run.
# BASELINE=<git revision> measures tupo-report as it was then beside it.
bench: windows
	$(WINE) sh -c 'status=0; for b in $(WIN_BUILD)/bin/*_bench.exe; do echo "== $$(basename $$b .exe)"; tools/wine-run $$b || status=1; done; exit $$status'
	@echo "== report_tool_bench"
	/usr/bin/python3 bench/report_tool_bench.py $(BUILD)/bench-report $(if $(BASELINE),--baseline $(BASELINE))

# tupo.dll with the host stand-in (built alone: no tests, no benchmarks),
# its import library, include/tupo.h, the CMake package (find_package(tupo),
# tupo_instrument(), the toolchain file) and tupo-run and tupo-report, under
# PREFIX. The default is the MinGW-w64 root, where cross builds find it
# without further settings.
install: deps
	$(WIN_CONFIGURE)
	cmake --build $(WIN_BUILD) -j$(JOBS) --target tupo
	cmake --install $(WIN_BUILD) --prefix $(PREFIX)
