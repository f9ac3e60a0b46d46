# The two commands of the quick start, and their helpers.
# Each installs what is missing (scripts/install-deps) before it builds.

JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: demo test bench package fuzz deps build-release build-test clean

deps:
	@scripts/install-deps

build-release: deps
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DKX40_BUILD_TESTS=OFF
	cmake --build build/release -j $(JOBS)

build-test: deps
	cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DKX40_SANITIZE=ON
	cmake --build build/test -j $(JOBS)

demo: build-release
	build/release/app/kx40-config-sim

test: build-test
	ctest --test-dir build/test --output-on-failure -j $(JOBS)

# Benchmarks on the simulated unit in real time (Release); not part of test.
bench: deps
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DKX40_BUILD_TESTS=OFF -DKX40_BUILD_BENCH=ON
	MAKEFLAGS=--no-print-directory cmake --build build/bench -j $(JOBS) --target run-benchmarks

# A Debian package of the release build.
package: build-release
	cd build/release && cpack -G DEB

# Not part of test: the reader under libFuzzer for FUZZ_SECONDS (clang).
FUZZ_SECONDS ?= 180
fuzz: deps
	JOBS=$(JOBS) scripts/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
