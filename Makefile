# The two commands of the README:
#   make run    build and start ZARN Vorlix (the demo deployment)
#   make test   build everything and run every test
#   make e2e    the walk through the real window against the demo stack
#               (make test ends with it)
#   make test-offline   make test in a network namespace of its own with only
#               loopback up (scripts/offline.sh), as CI runs it
# and for hardening (one clang build, $(SANITIZE_BUILD), serves both):
#   make test-sanitize   the C++ suite built with AddressSanitizer + UBSan
#   make fuzz            every libFuzzer target for FUZZ_SECONDS from its corpus
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
SANITIZE_BUILD ?= build-asan
FUZZ_SECONDS ?= 60
OFFLINE = bash scripts/offline.sh

.PHONY: deps configure build run test test-offline test-cpp test-frontend test-sanitize fuzz e2e clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DZV_WERROR=ON $(CMAKE_FLAGS) >/dev/null

# Everything: the production program, its demo and end-to-end builds
# (build/src/zarn-vorlix{,-demo,-e2e}), the tools, the tests and benchmarks.
build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The program built for the demo deployment, run against the local demo
# stack of tools/demo/.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target zarn-vorlix-demo zv-demo-stack
	@bash tools/demo/run.sh $(BUILD)

test-cpp: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# npm test without its own front-end build: the browser tests load
# frontend/dist, which the build above has just made.
test-frontend: build
	@if [ -f frontend/package.json ]; then cd frontend && npm run typecheck && npm run test:unit && \
	  npx vitest run --project browser; fi

test: test-cpp test-frontend
	@$(MAKE) --no-print-directory e2e

# What it needs is installed first, outside; then nothing but loopback.
test-offline: deps
	@$(OFFLINE) $(MAKE) --no-print-directory test

# The program built for the demo deployment with automation allowed and a
# remote-desktop client that only records, and the demo stack.
e2e: configure
	@cmake --build $(BUILD) -j $(JOBS) --target zarn-vorlix-e2e zv-demo-stack
	@bash tests/e2e/run.sh $(BUILD)

# The sanitizer build: clang, ASan + UBSan in every library and program, and
# libFuzzer's coverage, so that the same tree holds the suite and the fuzz
# targets. Leaks reported at exit are read against tests/sanitizer/lsan.supp;
# any other finding ends the program that met it (the build's own generators
# too).
SANITIZE_CONFIGURE = cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DZV_FUZZ=ON -DZV_BUILD_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1 \
  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizer/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
test-sanitize: deps
	@$(SANITIZE_CONFIGURE)
	@$(SANITIZER_ENV) cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	@cd $(SANITIZE_BUILD) && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS)

fuzz: deps
	@$(SANITIZE_CONFIGURE)
	@$(SANITIZER_ENV) cmake --build $(SANITIZE_BUILD) -j $(JOBS) --target fuzz_targets
	@bash tests/fuzz/run.sh $(SANITIZE_BUILD)/tests/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)
