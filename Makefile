# Entry points: `make test` and `make run`. Both install missing packages first.
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 60

.PHONY: deps configure build test run test-asan fuzz update-consensus-lock

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

run: build
	@mkdir -p data
	@if [ -x $(BUILD)/varnok ]; then cd data && ../$(BUILD)/varnok; \
	else echo "varnok is not runnable yet: the console has not landed"; fi

# Tests again in a second folder under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	@cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVARNOK_SANITIZE=ON -DVARNOK_BENCH=OFF >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && ctest --output-on-failure -j $(JOBS)

# Each decoder fuzz target for FUZZ_SECONDS seconds.
fuzz: deps
	@scripts/fuzz.sh $(FUZZ_SECONDS)

update-consensus-lock: configure
	@scripts/update-consensus-lock.sh $(BUILD)
