# The two commands of the README:
#   make run    build and start ZARN Vorlix
#   make test   build everything and run every test
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build run test test-cpp test-frontend clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DZV_WERROR=ON $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@$(BUILD)/src/zarn-vorlix

test-cpp: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-frontend: deps
	@if [ -f frontend/package.json ]; then cd frontend && npm test; fi

test: test-cpp test-frontend

clean:
	rm -rf $(BUILD)
