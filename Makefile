# Entry points: `make test` and `make run`. Both install missing packages first.
JOBS ?= $(shell nproc)
# Test suites mostly wait on child processes and timers; CI runs more of them than cores.
CTEST_JOBS ?= $(JOBS)
BUILD ?= build
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 60

.PHONY: deps configure build test check run run-app install uninstall build-asan test-asan check-asan \
	build-tsan test-tsan check-tsan fuzz update-consensus-lock e2e-mine format format-check

deps:
	@scripts/install-deps.sh

# Line tables are all a backtrace needs; full debug information costs a fifth of the compile.
# The test programs' own units (assertions and setup; the library they test keeps -O2) compile
# a fifth faster at -O1.
REL_OPT = -O2 -g1 -DNDEBUG
REL_TEST_OPT = -O1

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(REL_OPT)" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$(REL_OPT)" \
		-DVARNOK_TEST_OPT="$(REL_TEST_OPT)" $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@$(MAKE) --no-print-directory check

# The suites of a tree built before.
check:
	@cd $(BUILD) && ctest --output-on-failure -j $(CTEST_JOBS)

# Only the node program is built: the tests and tools wait for `make test`.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target varnok
	@mkdir -p data
	@cd data && ../$(BUILD)/varnok

# The desktop window (needs a display), with its state in ./data-app, outside the build tree:
# the window keeps gui_save/ beside its own program and runs the node, with its chain and
# wallet, in the node program's folder, so both programs are copied there first.
run-app: configure
	@cmake --build $(BUILD) -j $(JOBS) --target varnok_app varnok
	@mkdir -p data-app
	@cp -p --remove-destination $(BUILD)/varnok_app $(BUILD)/varnok data-app/
	@cd data-app && ./varnok_app

# The node, the window and its headless form under PREFIX: programs (stripped) in
# PREFIX/lib/varnok, links in PREFIX/bin, the menu entry and the icons under PREFIX/share.
PREFIX ?= /usr/local
install: configure
	@cmake --build $(BUILD) -j $(JOBS) --target varnok_app varnok varnok_app_headless
	@cmake --install $(BUILD) --prefix $(PREFIX)

# Removes what the last `make install` from this tree put (its install_manifest.txt), then the
# folders an installation made (install_dirs.txt) that are empty, each before its parent; a
# folder holding a wallet, a chain or anything else a user keeps there stays.
uninstall:
	@test -f $(BUILD)/install_manifest.txt || { echo "nothing installed from $(BUILD)"; exit 1; }
	@while IFS= read -r f || [ -n "$$f" ]; do rm -f -- "$$f" && echo "removed $$f"; done \
		<$(BUILD)/install_manifest.txt
	@if [ -f $(BUILD)/install_dirs.txt ]; then LC_ALL=C sort -ru $(BUILD)/install_dirs.txt | \
		while IFS= read -r d; do \
			[ -n "$$d" ] && rmdir -- "$$d" 2>/dev/null && echo "removed $$d/" || true; done; fi

# Sanitizer trees: light optimisation runs the tests about twice as fast, and line tables are
# all a sanitizer report needs (full debug information doubles the compile time). Under
# AddressSanitizer the test programs' own units compile a third faster at -Og.
SAN_OPT = -O1 -g1
ASAN_TEST_OPT = -Og

# Tests again in a second folder under AddressSanitizer and UndefinedBehaviorSanitizer, with
# assertions on.
test-asan: build-asan
	@$(MAKE) --no-print-directory check-asan

build-asan: deps
	@cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVARNOK_SANITIZE=ON -DVARNOK_BENCH=OFF \
		-DCMAKE_CXX_FLAGS_DEBUG="$(SAN_OPT)" -DCMAKE_C_FLAGS_DEBUG="$(SAN_OPT)" \
		-DVARNOK_TEST_OPT="$(ASAN_TEST_OPT)" >/dev/null
	@cmake --build build-asan -j $(JOBS)

# The web interface's own suites (JavaScript, the same in every tree) and the window tests
# (GTK and WebKit, whose libraries are not built for a sanitizer) run in the release tree only.
DESKTOP_ONLY_RELEASE = ^web_|^functional_app_window

check-asan:
	@cd build-asan && ctest --output-on-failure -j $(CTEST_JOBS) -E '$(DESKTOP_ONLY_RELEASE)'

# Unit tests again in a third folder under ThreadSanitizer; only what they run is built. Left
# out: the multi-process tests (their races would be between processes) and
# MempoolBatch.MatchesAdmissionsOneByOne, whose full-pool rows take minutes under the sanitizer
# (the same threaded batch path runs in the other MempoolBatch tests), and upnp_test, whose fake
# gateway threads are handed their configuration through loopback sockets, an ordering the
# sanitizer does not see. The suppressions cover RocksDB's own internals (the distribution's
# uninstrumented build) and one known false report.
TSAN_FLAGS = -fsanitize=thread -fno-omit-frame-pointer
test-tsan: build-tsan
	@$(MAKE) --no-print-directory check-tsan

build-tsan: deps
	@cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNOK_BENCH=OFF \
		-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(SAN_OPT) -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$(SAN_OPT) -DNDEBUG" \
		-DCMAKE_CXX_FLAGS="$(TSAN_FLAGS)" -DCMAKE_C_FLAGS="$(TSAN_FLAGS)" \
		-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target unit_suites

check-tsan:
	@cd build-tsan && TSAN_OPTIONS="suppressions=$(CURDIR)/tools/tsan.supp halt_on_error=1 second_deadlock_stack=1" \
		GTEST_FILTER=-MempoolBatch.MatchesAdmissionsOneByOne \
		ctest --output-on-failure -j $(CTEST_JOBS) -E '^functional_|^upnp_test$$|$(DESKTOP_ONLY_RELEASE)'

# The C++ sources against .clang-format: `format-check` fails on any file that differs,
# `format` rewrites them.
FORMAT_FILES = git ls-files -z -- '*.cpp' '*.h'
format-check: deps
	@$(FORMAT_FILES) | xargs -0 -r clang-format --dry-run --Werror

format: deps
	@$(FORMAT_FILES) | xargs -0 -r clang-format -i

# Each decoder fuzz target for FUZZ_SECONDS seconds.
fuzz: deps
	@scripts/fuzz.sh $(FUZZ_SECONDS)

update-consensus-lock: configure
	@scripts/update-consensus-lock.sh $(BUILD)

# By hand, not in CI: two nodes, a real block mined on one (minutes) and seen on the other.
e2e-mine: build
	@python3 node/tests/functional/e2e_mine.py --build $(BUILD)
