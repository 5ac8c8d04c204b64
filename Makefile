# `make test` and `make demo` do all set-up on a fresh machine (scripts/setup).
VENV   := .venv
PY     := $(VENV)/bin/python
BUILD  := build/py
JOBS   ?= $(shell nproc)
# Worktrees and clean clones share compiler cache entries.
export CCACHE_BASEDIR := $(CURDIR)

.PHONY: setup build test test-cpp test-python demo bench bench-cpp bench-python clean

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

test: test-cpp test-python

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

clean:
	rm -rf build
