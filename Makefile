# The two commands of the README:
#   make run    build and start ZARN Vorlix
#   make test   build everything and run every test
#   make e2e    the walk through the real window against the demo stack
#               (make test ends with it)
# and for hardening:
#   make test-sanitize   the C++ suite built with AddressSanitizer + UBSan
#   make fuzz            every libFuzzer target for FUZZ_SECONDS from its corpus
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
DEMO_BUILD ?= build-demo
SANITIZE_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
E2E_BUILD ?= build-e2e

.PHONY: deps configure build run test test-cpp test-frontend test-sanitize fuzz e2e clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DZV_WERROR=ON $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The program built for the demo deployment (its own build folder), run
# against the local demo stack of tools/demo/.
run: deps
	@cmake -S . -B $(DEMO_BUILD) -G Ninja -DZV_DEPLOYMENT=demo -DZV_BUILD_TESTS=OFF \
	  -DZV_BUILD_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(DEMO_BUILD) -j $(JOBS) --target zarn-vorlix zv-demo-stack
	@bash tools/demo/run.sh $(DEMO_BUILD)

test-cpp: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-frontend: deps
	@if [ -f frontend/package.json ]; then cd frontend && npm test; fi

test: test-cpp test-frontend
	@$(MAKE) --no-print-directory e2e

# The program built for the demo deployment with automation allowed and a
# remote-desktop client that only records, and the demo stack; nothing else.
e2e: deps
	@cmake -S . -B $(E2E_BUILD) -G Ninja -DZV_WERROR=ON -DZV_DEPLOYMENT=demo -DZV_AUTOMATION=ON \
	  -DZV_BUILD_TESTS=OFF -DZV_BUILD_BENCH=OFF -DZV_RDP_CLIENT=$(CURDIR)/tests/e2e/bin/rdp-recorder \
	  $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(E2E_BUILD) -j $(JOBS) --target zarn-vorlix zv-demo-stack
	@bash tests/e2e/run.sh $(E2E_BUILD)

# Leaks reported at exit are read against tests/sanitizer/lsan.supp; any
# other finding ends the program that met it (the build's own generators too).
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1 \
  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizer/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
test-sanitize: deps
	@cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DZV_WERROR=OFF -DZV_SANITIZE=ON -DZV_BUILD_BENCH=OFF \
	  $(CMAKE_FLAGS) >/dev/null
	@$(SANITIZER_ENV) cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	@cd $(SANITIZE_BUILD) && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS)

# The libraries the targets read with are compiled by clang in their own
# build folder, with coverage for libFuzzer and ASan + UBSan.
fuzz: deps
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DZV_FUZZ=ON -DZV_BUILD_BENCH=OFF >/dev/null
	@ASAN_OPTIONS=detect_leaks=0 cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	@bash tests/fuzz/run.sh $(FUZZ_BUILD)/tests/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(DEMO_BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD) $(E2E_BUILD)
