# The two commands that matter: `make run` (build and start the application) and
# `make test` (install what is missing, build with sanitizers, run every test).
SHELL := /bin/bash
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/asan
BENCH_DIR := build/bench
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= json_reader_fuzz jcs_fuzz url_fuzz rfc3339_fuzz base64_hex_fuzz routing_wire_fuzz profile_source_fuzz family_calendar_fuzz gmail_message_fuzz outgoing_mime_fuzz
CMAKE_COMMON := -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
# A provider registration (a desktop-app OAuth client's JSON file) to lay beside the
# built program as gmail/google-desktop-client.json, where the program looks for it.
GMAIL_REGISTRATION ?=

.PHONY: deps build test test-run run bench fuzz format lint clean

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(RELEASE_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DSELKA_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS)
ifneq ($(GMAIL_REGISTRATION),)
	@install -d -m 0755 $(RELEASE_DIR)/src/gmail
	@install -m 0644 "$(GMAIL_REGISTRATION)" $(RELEASE_DIR)/src/gmail/google-desktop-client.json
endif

# One sanitizer build serves every C++ test; CTest also runs the UI suites (label ui).
# It is built with -Og, not -O1: instrumenting -O1 code was most of the compile time,
# -Og compiles in two thirds of it and the tests run no slower. The benchmarks are built
# there too (not run, without the sanitizers), so a change cannot break them unseen.
# The last line says what the build and the tests cost, in wall and CPU time.
test: deps
	@scripts/timed "make test" $(MAKE) --no-print-directory test-run

# Every test appends its wall and CPU time to test-meter.jsonl; scripts/test-cost sums
# them per label after the run, beside the build's share. scripts/run-tests runs the UI
# suites beside the build (they need only one program of it) and the other tests after.
test-run:
	@cmake -S . -B $(TEST_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DSELKA_SANITIZE=ON \
	  -DSELKA_BUILD_BENCH=ON -DCMAKE_CXX_FLAGS_DEBUG="-g1 -Og" >/dev/null
	@scripts/run-tests $(TEST_DIR) $(JOBS)

# Starts the stand-in Manor on 127.0.0.1:7433 first unless something listens there.
run: build
	@scripts/run-app

bench: deps
	@cmake -S . -B $(BENCH_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DSELKA_BUILD_TESTS=OFF \
	  -DSELKA_BUILD_BENCH=ON >/dev/null
	@cmake --build $(BENCH_DIR) -j $(JOBS)
	@for b in $(BENCH_DIR)/bench/*_bench; do "$$b"; done

# libFuzzer needs clang: a build of its own holding only the harnesses and the libraries
# they drive, then every harness for FUZZ_SECONDS at once (tests/fuzz/run-fuzzers).
fuzz: deps
	@cmake -S . -B $(FUZZ_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DSELKA_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_harnesses
	@tests/fuzz/run-fuzzers $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

format:
	@git ls-files '*.cpp' '*.hpp' | xargs -r clang-format -i

# clang-tidy on the C++ files changed since main's upstream (or the last commit).
lint:
	@test -f $(TEST_DIR)/compile_commands.json || $(MAKE) test
	@git diff --name-only --diff-filter=AM HEAD -- '*.cpp' | xargs -r clang-tidy -p $(TEST_DIR) --quiet

clean:
	rm -rf build
