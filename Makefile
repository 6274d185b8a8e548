# brisklet: build, test and demo entry points. Every target installs what it
# needs by itself (Debian packages through scripts/setup.sh, Python tools
# into the .venv directories).
SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c
PYTHON ?= python3
TOOLS := .venv
JOBS ?= 2
comma := ,

.PHONY: test demo tools setup py-test-sid cpp-test asan-test tsan-test wheel abi3-check py-test bench bench-lateness bench-scale clean

test: cpp-test asan-test tsan-test abi3-check py-test py-test-sid

# `make demo` alone needs only the compiler and Python's headers and venv;
# every other goal gets the Debian packages the tests need.
SETUP_PROFILE := $(if $(filter-out demo,$(or $(MAKECMDGOALS),test)),test,demo)

# Checks on every run (cheap when nothing is missing), and before the venv,
# which needs python3-venv.
setup:
	scripts/setup.sh $(SETUP_PROFILE)

$(TOOLS)/.stamp: | setup
	$(PYTHON) -m venv $(TOOLS)
	$(TOOLS)/bin/pip install -q --upgrade pip
	$(TOOLS)/bin/pip install -q cmake ninja pytest abi3audit
	touch $@

tools: $(TOOLS)/.stamp

# $(call cpp-build,dir,extra cmake flags[,targets])
define cpp-build
	$(TOOLS)/bin/cmake -S . -B $(1) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(TOOLS))/bin/ninja \
	  -DBRISKLET_EXTENSION=OFF -DBRISKLET_TESTS=ON $(2)
	$(TOOLS)/bin/cmake --build $(1) -j $(JOBS) $(if $(3),--target $(3))
endef

cpp-test: tools
	$(call cpp-build,build/cpp,-DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRISKLET_BENCHMARKS=ON)
	$(TOOLS)/bin/ctest --test-dir build/cpp --output-on-failure

asan-test: tools
	$(call cpp-build,build/asan,-DCMAKE_BUILD_TYPE=Debug -DBRISKLET_SANITIZE=address$(comma)undefined)
	ASAN_OPTIONS=detect_leaks=1 BRISKLET_SANITIZED=1 $(TOOLS)/bin/ctest --test-dir build/asan --output-on-failure

# ThreadSanitizer for the pieces that share state across threads.
tsan-test: tools
	$(call cpp-build,build/tsan,-DCMAKE_BUILD_TYPE=Debug -DBRISKLET_SANITIZE=thread,registry_tests executor_tests)
	TSAN_OPTIONS=halt_on_error=1 BRISKLET_SANITIZED=1 $(TOOLS)/bin/ctest --test-dir build/tsan \
	  --output-on-failure -R 'registry|executor'

wheel: tools
	rm -rf dist
	$(TOOLS)/bin/pip wheel -q --no-deps -w dist .

abi3-check: wheel
	ls dist/*-abi3-*.whl
	$(TOOLS)/bin/abi3audit --strict --report dist/*.whl

# The one abi3 wheel, installed and tested on every CPython >= 3.10 here.
py-test: wheel
	for py in $$(scripts/pythons.sh); do \
	  v=$$($$py -c 'import sys; print("%d.%d" % sys.version_info[:2])'); \
	  echo "=== pytest on CPython $$v ($$py)"; \
	  [ -x .venv-$$v/bin/python ] || $$py -m venv .venv-$$v; \
	  .venv-$$v/bin/pip install -q pytest; \
	  .venv-$$v/bin/pip install -q --force-reinstall --no-deps dist/*.whl; \
	  (cd tests/python && ../../.venv-$$v/bin/python -m pytest -q -p no:cacheprovider .); \
	done

# CPython 3.14 and 3.15 come from Debian unstable, in a root cached under
# /var/cache/brisklet and built on first use; tests marked `cluster` need the
# PostgreSQL and Redis servers and run on the host only.
py-test-sid: wheel
	scripts/sid-root.sh >/dev/null
	scripts/sid-pytest.sh dist/*.whl tests/python -- -m 'not cluster'

demo: tools
	$(TOOLS)/bin/pip install -q .
	$(TOOLS)/bin/python examples/quickstart.py

bench: tools
	$(call cpp-build,build/bench,-DCMAKE_BUILD_TYPE=Release -DBRISKLET_BENCHMARKS=ON)
	for b in build/bench/*_bench; do echo "=== $$b"; $$b; done

.venv-bench/.stamp: wheel
	[ -x .venv-bench/bin/python ] || $(PYTHON) -m venv .venv-bench
	.venv-bench/bin/pip install -q 'apscheduler>=3.9,<4'
	.venv-bench/bin/pip install -q --force-reinstall --no-deps dist/*.whl
	touch $@

# Lateness and CPU against APScheduler 3.x, which is installed for this only.
bench-lateness: .venv-bench/.stamp
	.venv-bench/bin/python bench/lateness.py

# every()/list_jobs()/remove_job() and an idle loop over 100,000 jobs.
bench-scale: .venv-bench/.stamp
	.venv-bench/bin/python bench/scale.py

clean:
	rm -rf build dist .venv .venv-*
