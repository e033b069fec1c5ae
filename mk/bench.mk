# Benchmarks (bench/), built in a Release tree of their own, build-bench/.
#   make bench            the plug-in benchmarks with their targets, then the
#                         circuit comparison with ngspice (bench/compare_ngspice)
#   make bench-plugin     only the plug-in benchmarks (Google Benchmark)
#   make bench-compare    only bench/compare_ngspice
#   make bench-profile    instruction counts (valgrind) per evaluation request and
#                         per korvel-sim iteration and stage on two rings
#   make perf-reference   regenerate tests/perf/reference_data.h: only to accept
#                         an intended change of results, never for an optimisation
# BENCH_OPTIONS go to plugin_bench (Google Benchmark flags, --no_ngspice,
# --ngspice_runs=N), COMPARE_OPTIONS to bench/compare_ngspice.
#
# Included by the root Makefile; may also be run as `make -f mk/bench.mk`.

KORVEL_ROOT ?= $(abspath $(dir $(lastword $(MAKEFILE_LIST)))/..)
BENCH_DIR ?= $(KORVEL_ROOT)/build-bench
BENCH_JOBS ?= $(shell nproc 2>/dev/null || echo 4)
BENCH_OPTIONS ?=
COMPARE_OPTIONS ?=

.PHONY: bench bench-build bench-plugin bench-compare bench-profile perf-reference

bench-build:
	@test -f $(BENCH_DIR)/CMakeCache.txt || cmake -S $(KORVEL_ROOT) -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BENCH_DIR) -j $(BENCH_JOBS)

bench-plugin: bench-build
	$(BENCH_DIR)/plugin_bench $(BENCH_OPTIONS)

bench-compare: bench-build
	$(KORVEL_ROOT)/bench/compare_ngspice --build $(BENCH_DIR) $(COMPARE_OPTIONS)

bench: bench-plugin bench-compare

bench-profile: bench-build
	$(KORVEL_ROOT)/bench/profile $(BENCH_DIR)

perf-reference: bench-build
	$(BENCH_DIR)/perf_record_reference $(KORVEL_ROOT)/tests/perf/reference_data.h
