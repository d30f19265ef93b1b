# The two commands of the README: `make run` and `make test`. Both set up a fresh
# machine first (scripts/setup.sh installs missing Debian packages), then build.
BUILD   ?= build
PRESET  ?= dev
JOBS    ?= $(shell nproc)
CTEST_ARGS ?=

.PHONY: all setup configure build run test install deb fresh-test bench fuzz asan tsan format clean screenshots

all: build

setup:
	@./scripts/setup.sh

configure: setup
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# `make run` starts the program from the build tree. Its provider catalog and preload list
# stay inside build/ unless you set them, so a trial run never rewrites the machine's
# /etc/ld.so.preload; `vaquor install` is the way to register the module for real.
# Without a display it runs the controller alone (--headless).
RUN_CATALOG ?= $(CURDIR)/$(BUILD)/run/catalog
RUN_PRELOAD ?= $(CURDIR)/$(BUILD)/run/preload
run: build
	@mkdir -p $(BUILD)/run
	VAQUOR_CATALOG=$${VAQUOR_CATALOG:-$(RUN_CATALOG)} VAQUOR_PRELOAD_LIST=$${VAQUOR_PRELOAD_LIST:-$(RUN_PRELOAD)} \
	  ./$(BUILD)/bin/vaquor $$( [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ] || echo --headless )

# Tests that cannot run on this machine (the kernel path's, without root, cgroup v2 or BPF)
# skip; their reasons are printed after the summary. VAQUOR_REQUIRE_KPATH=1 makes such a
# skip a failure (CI on machines that have all three).
test: build
	@cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS); \
	  status=$$?; \
	  grep -ho 'kernel path tests skipped: .*' Testing/Temporary/LastTest.log 2>/dev/null | sort -u | \
	    sed 's/^/make test: /'; \
	  exit $$status

# The installed tree: programs in $(PREFIX)/bin, the module in $(PREFIX)/lib/<multiarch>/vaquor,
# the shared files in $(PREFIX)/share/vaquor (DESTDIR works as usual).
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package, into $(BUILD)/package/.
deb: build
	cd $(BUILD) && cpack -G DEB

# The README's steps on a machine that has never seen the project: a brand-new Debian 12
# root made from Debian's packages, a clean clone of the current commit, then
# scripts/setup.sh and `make test` inside it. Needs root (or sudo).
fresh-test:
	@./scripts/fresh-test.sh

bench: setup
	@./scripts/setup.sh --bench
	@cmake --preset $(PRESET) -DVAQUOR_BENCH=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	@./scripts/run-bench.sh $(BUILD)

fuzz: setup
	@./scripts/fuzz.sh $(or $(FUZZ_SECONDS),30)

asan: setup
	@cmake --preset asan >/dev/null
	@cmake --build build-asan -j $(JOBS)
	cd build-asan && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

tsan: setup
	@cmake --preset tsan >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	cd build-tsan && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS) -L tsan $(CTEST_ARGS)

# The README's pictures: vaquor on a virtual screen with real loopback traffic.
screenshots: build
	@./scripts/screenshots.sh $(BUILD) docs/screenshots

format:
	@find src tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan build-fuzz
