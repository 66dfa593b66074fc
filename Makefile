# Ostrel console: `make run` starts the demo, `make test` builds and passes every test.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja
FUZZ_SECONDS ?= 300
FUZZ_SMOKE_SECONDS ?= 20

.PHONY: all setup build asan tsan fuzz-build test test-release test-asan test-tsan fuzz fuzz-smoke run bench clean

all: build

setup:
	@sh scripts/setup.sh

build: setup
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS)

asan: setup
	cmake -S . -B build-asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=address -DOSTREL_WITH_BENCH=OFF
	cmake --build build-asan -j $(JOBS)

tsan: setup
	cmake -S . -B build-tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS)

fuzz-build: setup
	CC=clang CXX=clang++ cmake -S . -B build-fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DOSTREL_SANITIZE=address -DOSTREL_WITH_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS)

test-release: build
	cd build && ctest --output-on-failure -j $(JOBS)

test-asan: asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

test-tsan: tsan
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --output-on-failure -j $(JOBS)

fuzz-smoke: fuzz-build
	sh scripts/fuzz.sh build-fuzz $(FUZZ_SMOKE_SECONDS)

fuzz: fuzz-build
	sh scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS)

test: test-release test-asan test-tsan fuzz-smoke
	@echo "make test: all suites passed"

run: build
	sh scripts/run-demo.sh

bench: build
	sh bench/run.sh build

clean:
	rm -rf build build-asan build-tsan build-fuzz
