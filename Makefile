# make run   - install what is missing, build, start the server and the application
# make test  - install what is missing, build (plain, and sanitizers with the fuzzers), run every test
# make bench - build and run the benchmarks
# make shots - build and render every screen of the application into shots/
# make fuzz  - build the libFuzzer targets with clang and run each for a while
# make test-tsan - the vault's storage tests under ThreadSanitizer
JOBS ?= $(shell nproc)
BUILD ?= build
FUZZ_BUILD ?= build-fuzz
TSAN_BUILD ?= build-tsan
FUZZ_SECONDS ?= 60
CMAKE_FLAGS = -G Ninja -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache

.PHONY: deps deps-bench configure configure-fuzz configure-tsan build build-fuzz run layers test test-plain test-asan \
	test-tsan bench fuzz shots clean

# Every target that reaches an installed tool (compiler, Qt's headers, clang,
# chromium, Tesseract's data) comes after this; it does nothing when all is there.
deps:
	scripts/install-deps

deps-bench:
	scripts/install-deps bench

# Optimised without debug information: the plain build is what `make run`
# starts and what the application's tests run on; debug information would make
# its compiles a third slower and its links much slower, and nothing reads it.
# The kit's and the server's tests are built and run in $(FUZZ_BUILD) only.
configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release \
	  "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
	  -DKESTROVALEN_KIT_TESTS=OFF

# The application, the server and the application's tests (the benchmarks
# only for `make bench`).
build: configure
	cmake --build $(BUILD) -j $(JOBS)

# One clang build for both the sanitizer run and the fuzzers: the kit, the
# server and their tests with AddressSanitizer and UBSan, and the libFuzzer
# targets, which replay their seeds in it as tests. No test is compiled twice.
# Line tables are all a sanitizer's report needs, and much less to write and link.
configure-fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only \
	  -DCMAKE_CXX_COMPILER=clang++ -DKESTROVALEN_SANITIZE=ON -DKESTROVALEN_FUZZ=ON \
	  -DKESTROVALEN_BUILD_APP=OFF -DKESTROVALEN_BUILD_BENCH=OFF

build-fuzz: configure-fuzz
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

run: configure
	cmake --build $(BUILD) -j $(JOBS) --target kestrovalen kestrovalen-server
	scripts/install-desktop-entry $(BUILD)/src/app/kestrovalen
	scripts/run-app $(BUILD)

# The application's and the kit's folders include only downward: checked
# first, it takes a second, but it reads Qt's headers, so they are installed
# before.
layers: deps
	scripts/check-layers

test: layers build build-fuzz
	$(MAKE) --no-print-directory test-plain test-asan

# The application's tests.
test-plain: deps
	scripts/test-env ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

# The kit's and the server's tests under AddressSanitizer and UBSan, the fuzz
# seeds included.
test-asan: deps
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  scripts/test-env ctest --test-dir $(FUZZ_BUILD) -j $(JOBS) --output-on-failure -L 'kit|server'

# The vault's storage tests under ThreadSanitizer, the failing-disk tables
# among them: an import writes, syncs and renames on several threads. A build
# of its own, as ThreadSanitizer does not go with the others; not part of
# `make test`, whose time it would nearly double.
configure-tsan: deps
	cmake -S . -B $(TSAN_BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only \
	  -DCMAKE_CXX_COMPILER=clang++ -DKESTROVALEN_TSAN=ON -DKESTROVALEN_BUILD_APP=OFF -DKESTROVALEN_BUILD_BENCH=OFF

test-tsan: configure-tsan
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target kit_storage_tests
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/support/thread-sanitizer.supp \
	  scripts/test-env ctest --test-dir $(TSAN_BUILD) -j $(JOBS) --output-on-failure -L kit \
	  -R '^(AFailingDisk|VaultArchiveTest|FileSyncerTest|UncachedWriterTest|VaultStore|VaultSync|ServerMove)\.'

# Every view and sheet, offscreen, as PNG files in shots/; the windows,
# sheets and the window's pages also as they open on the laptops' screens.
shots: configure
	cmake --build $(BUILD) -j $(JOBS) --target app_gallery
	rm -rf shots
	scripts/test-env $(BUILD)/tests/app_gallery $(CURDIR)/shots
	scripts/test-env $(BUILD)/tests/app_gallery $(CURDIR)/shots '' 1366x768
	scripts/test-env $(BUILD)/tests/app_gallery $(CURDIR)/shots '' 1280x720

bench: deps-bench configure
	cmake --build $(BUILD) -j $(JOBS) --target benches
	scripts/run-bench $(BUILD)

fuzz: configure-fuzz
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(TSAN_BUILD) build-asan
