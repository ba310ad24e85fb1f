# make run   - install what is missing, build, start the server and the application
# make test  - install what is missing, build (plain, sanitizer and fuzz), run every test
# make bench - build and run the benchmarks
# make shots - build and render every screen of the application into shots/
# make fuzz  - build the libFuzzer targets with clang and run each for a while
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
CMAKE_FLAGS = -G Ninja -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache

.PHONY: deps deps-bench build build-asan build-fuzz run layers test test-plain test-asan bench fuzz shots clean

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DKESTROVALEN_SANITIZE=ON \
	  -DKESTROVALEN_BUILD_APP=OFF -DKESTROVALEN_BUILD_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)

run: build
	scripts/install-desktop-entry $(BUILD)/src/app/kestrovalen
	scripts/run-app $(BUILD)

# The application's folders include only downward: checked first, it takes a
# second, but it reads Qt's headers, so they are installed before.
layers: deps
	scripts/check-layers

# The fuzz targets are built here, not run: code that clang refuses then
# fails the tests rather than a later `make fuzz`.
test: layers build build-asan build-fuzz
	$(MAKE) --no-print-directory test-plain test-asan

test-plain: deps
	scripts/test-env ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

# The kit and the server again under AddressSanitizer and UBSan.
test-asan: deps
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  scripts/test-env ctest --test-dir $(ASAN_BUILD) -j $(JOBS) --output-on-failure -L 'kit|server'

# Every view and sheet, offscreen, as PNG files in shots/.
shots: build
	rm -rf shots
	scripts/test-env $(BUILD)/tests/app_gallery $(CURDIR)/shots

bench: deps-bench build
	scripts/run-bench $(BUILD)

deps-bench:
	scripts/install-deps bench

build-fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DKESTROVALEN_FUZZ=ON -DKESTROVALEN_BUILD_APP=OFF \
	  -DKESTROVALEN_BUILD_BENCH=OFF -DKESTROVALEN_BUILD_TESTS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: build-fuzz
	scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
