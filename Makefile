# The two commands of the quick start, and their helpers.
# Each installs what is missing (scripts/install-deps) before it builds.

JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: demo test test-tsan bench package package-check fuzz build-release build-test clean windows test-windows test-windows-gui

build-release:
	@scripts/install-deps build
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DKX40_BUILD_TESTS=OFF
	cmake --build build/release -j $(JOBS)

build-test:
	@scripts/install-deps test
	cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DKX40_SANITIZE=ON
	cmake --build build/test -j $(JOBS)

demo: build-release
	build/release/app/kx40-config-sim

test: build-test
	ctest --test-dir build/test --output-on-failure -j $(JOBS)

# The suites that run threads, under ThreadSanitizer (its own build: it
# cannot share a process with AddressSanitizer).
test-tsan:
	@scripts/install-deps tsan
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DKX40_SANITIZE=thread
	cmake --build build/tsan -j $(JOBS) --target threaded-tests
	ctest --test-dir build/tsan --output-on-failure -j $(JOBS) -L threads

# Benchmarks on the simulated unit in real time (Release); not part of test.
bench:
	@scripts/install-deps bench
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DKX40_BUILD_TESTS=OFF -DKX40_BUILD_BENCH=ON
	MAKEFLAGS=--no-print-directory cmake --build build/bench -j $(JOBS) --target run-benchmarks

# A Debian package: a release build for the /usr prefix with Debian's build
# flags (hardening; -g for the -dbgsym package).
DEB_BUILDFLAGS = DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get
package:
	@scripts/install-deps package
	cmake -S . -B build/package -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKX40_BUILD_TESTS=OFF \
	  -DCMAKE_INSTALL_PREFIX=/usr \
	  -DCMAKE_C_FLAGS="$$($(DEB_BUILDFLAGS) CFLAGS) $$($(DEB_BUILDFLAGS) CPPFLAGS)" \
	  -DCMAKE_CXX_FLAGS="$$($(DEB_BUILDFLAGS) CXXFLAGS) $$($(DEB_BUILDFLAGS) CPPFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$($(DEB_BUILDFLAGS) LDFLAGS)" \
	  -DCMAKE_SHARED_LINKER_FLAGS="$$($(DEB_BUILDFLAGS) LDFLAGS)" \
	  -DCMAKE_MODULE_LINKER_FLAGS="$$($(DEB_BUILDFLAGS) LDFLAGS)"
	cmake --build build/package -j $(JOBS)
	rm -f build/package/*.deb build/package/*.ddeb
	cd build/package && cpack -G DEB

# The package as lintian, AppStream and the desktop see it, and its programs
# started from it (scripts/package-check).
package-check: package
	cmake --build build/package -j $(JOBS) --target kx40-window-probe
	scripts/package-check build/package

# Not part of test: the reader under libFuzzer for FUZZ_SECONDS (clang).
FUZZ_SECONDS ?= 180
fuzz:
	@scripts/install-deps fuzz
	JOBS=$(JOBS) scripts/fuzz $(FUZZ_SECONDS)

# Windows, cross-built with mingw-w64 and run under Wine (scripts/windows).
test-windows:
	@scripts/install-deps windows
	JOBS=$(JOBS) scripts/windows test

windows:
	@scripts/install-deps windows
	JOBS=$(JOBS) scripts/windows dist

test-windows-gui:
	@scripts/install-deps windows
	JOBS=$(JOBS) scripts/windows test-gui

clean:
	rm -rf build
