# `make test` and `make demo` do all set-up on a fresh machine (scripts/setup).
VENV   := .venv
PY     := $(VENV)/bin/python
BUILD  := build/py
JOBS   ?= $(shell nproc)
# Worktrees and clean clones share compiler cache entries.
export CCACHE_BASEDIR := $(CURDIR)

.PHONY: setup build test check-format format test-cpp test-python demo bench bench-cpp bench-python sanitize fuzz fresh-check clean

setup:
	@scripts/setup

# One CMake build serves both the Python module (installed into .venv) and the C++ tests; the
# persistent build dir keeps rebuilds incremental.
build: setup
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip install -q --no-build-isolation --no-deps \
	  -C build-dir=$(BUILD) -C cmake.define.QUORVANE_BUILD_TESTS=ON .

test-cpp: build
	$(VENV)/bin/ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 120

test-python: build
	$(PY) -m pytest -q tests/python

# C++ files must be as clang-format leaves them (.clang-format); `make format` rewrites them.
check-format: setup
	scripts/check-format

format: setup
	scripts/check-format --fix

test: check-format test-cpp test-python

# The main job against local fake services (they bind loopback addresses on port 443: run as root).
demo: build
	PYTHONPATH=tests $(PY) -m fakes -- $(PY) examples/quickstart.py

# Benchmarks: never part of `make test`. The Python one starts the fakes itself (port 443: root).
bench: bench-cpp
	@$(MAKE) --no-print-directory bench-python

bench-cpp: build
	@for b in $(BUILD)/bench_*; do echo "== $$b"; $$b; done

bench-python: build
	PYTHONPATH=tests $(PY) bench/bench_python.py

# The C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer, and the threaded stream and
# historical tests (the reply pipeline, its pools, the query runner) under ThreadSanitizer. gRPC's
# own libraries are not instrumented: what they do through the C library's interceptors is left
# out (else it costs ten times the run), and tests/cpp/tsan.supp names what is reported of them.
# TSan leaves out the tests that start threads in a forked child, which it does not support. Any
# report fails the run. Slow to build; not part of `make test`.
SAN_FLAGS_address := -fsanitize=address,undefined -fno-omit-frame-pointer
SAN_FLAGS_thread  := -fsanitize=thread
sanitize: setup
	@for san in address thread; do \
	  flags="$(SAN_FLAGS_address)"; [ $$san = thread ] && flags="$(SAN_FLAGS_thread)"; \
	  $(VENV)/bin/cmake -S . -B build/$$san -G Ninja -DQUORVANE_BUILD_TESTS=ON \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=$(CURDIR)/$(PY) \
	    -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja -DCMAKE_CXX_FLAGS="$$flags" \
	    -DCMAKE_EXE_LINKER_FLAGS="$$flags" -DCMAKE_SHARED_LINKER_FLAGS="$$flags" >/dev/null && \
	  $(VENV)/bin/cmake --build build/$$san -j $(JOBS) --target quorvane_tests || exit 1; \
	done
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 build/address/quorvane_tests --gtest_brief=1
	TSAN_OPTIONS=suppressions=$(CURDIR)/tests/cpp/tsan.supp:ignore_noninstrumented_modules=1 build/thread/quorvane_tests --gtest_brief=1 --gtest_filter='Wqtr*:Fifo*:Polling*:*Queue*:*Ring*:CollectStream*:RunQuery*:ReplyPipeline*:WorkerPool*:DecodePool*:-*Fork*:*InChild*'

# libFuzzer targets (clang, ASan+UBSan) for every decoder of outside input, FUZZ_SECONDS each and
# FUZZ_JOBS at a time, starting from valid encodings written by fuzz/make_seeds.py; failing
# inputs are kept in build/fuzz/crashes/<target>/. Installs clang on first use; not part of
# `make test`. FUZZ_TARGETS picks some (names of fuzz/*.cpp).
FUZZ_SECONDS ?= 60
FUZZ_JOBS    ?= 3
FUZZ_TARGETS ?= $(sort $(basename $(notdir $(filter-out fuzz/common.cpp,$(wildcard fuzz/*.cpp)))))
fuzz:
	@scripts/setup fuzz
	@$(VENV)/bin/cmake -S . -B build/fuzz -G Ninja -DQUORVANE_BUILD_FUZZ=ON \
	  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPython_EXECUTABLE=$(CURDIR)/$(PY) -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja >/dev/null
	$(VENV)/bin/cmake --build build/fuzz -j $(JOBS) --target quorvane_fuzz
	$(PY) fuzz/make_seeds.py build/fuzz/seeds
	fuzz/run build/fuzz $(FUZZ_SECONDS) $(FUZZ_JOBS) $(FUZZ_TARGETS)

# `make test` and `make demo` on a minimal Debian root built on the spot (root, registries, minutes):
# Debian 12 unless SUITE=trixie (13). Not part of `make test`.
fresh-check:
	scripts/fresh-check

clean:
	rm -rf build
