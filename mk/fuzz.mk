# libFuzzer targets (fuzz/), built with clang + ASan + UBSan in build-fuzz/.
#   make fuzz-build    configure and build every target
#   make fuzz-short    a bounded run of each target, seeded from fuzz/corpus/<target>/,
#                      after a replay of fuzz/regressions/<target>/ (CI)
#                      (every *_fuzz built: netlist, expression, parse_number, ...)
#   make fuzz-long     the same for FUZZ_LONG_TIME seconds per target
# New inputs go to build-fuzz/corpus/<target>/, crashes to build-fuzz/crashes/;
# the seed corpora in the repo are never written.
#
# Included by the root Makefile; may also be run as `make -f mk/fuzz.mk`.

KORVEL_ROOT ?= $(abspath $(dir $(lastword $(MAKEFILE_LIST)))/..)
FUZZ_DIR ?= $(KORVEL_ROOT)/build-fuzz
FUZZ_CC ?= clang
FUZZ_CXX ?= clang++
# clang and its runtime libraries (libFuzzer, the sanitizers); installed when
# missing and run as root, otherwise the apt-get line is printed.
FUZZ_PACKAGES ?= clang libclang-rt-14-dev
FUZZ_GENERATOR ?= $(if $(shell command -v ninja 2>/dev/null),Ninja,Unix Makefiles)
FUZZ_JOBS ?= $(shell nproc 2>/dev/null || echo 4)
# Per target: whichever of the two limits comes first ends the run.
FUZZ_SHORT_TIME ?= 25
FUZZ_SHORT_RUNS ?= 2000000
FUZZ_LONG_TIME ?= 1800
FUZZ_OPTIONS ?= -timeout=10 -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1
FUZZ_ENV = ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

.PHONY: fuzz-build fuzz-short fuzz-long fuzz-deps

fuzz-deps:
	@missing=""; \
	for p in $(FUZZ_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' "$$p" 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "Installing:$$missing"; \
	    export DEBIAN_FRONTEND=noninteractive; \
	    apt-get -o DPkg::Lock::Timeout=300 install -y $$missing || \
	      { apt-get update && apt-get -o DPkg::Lock::Timeout=300 install -y $$missing; } || exit 1; \
	  else \
	    echo "Missing packages. Install them as root with:"; echo "  apt-get install -y$$missing"; exit 1; \
	  fi; \
	fi

fuzz-build: fuzz-deps
	cmake -S $(KORVEL_ROOT)/fuzz -B $(FUZZ_DIR) -G "$(FUZZ_GENERATOR)" \
	  -DCMAKE_C_COMPILER=$(FUZZ_CC) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX)
	cmake --build $(FUZZ_DIR) -j $(FUZZ_JOBS)

# $(1): -max_total_time and -runs options.
define korvel_fuzz_run
	@set -e; cd $(FUZZ_DIR); mkdir -p crashes; \
	for exe in *_fuzz; do \
	  [ -x "$$exe" ] || continue; \
	  target=$${exe%_fuzz}; \
	  regressions=$(KORVEL_ROOT)/fuzz/regressions/$$target; \
	  if [ -d "$$regressions" ] && [ -n "$$(ls -A $$regressions)" ]; then \
	    echo "== $$target: regression inputs"; \
	    $(FUZZ_ENV) ./$$exe $$regressions/* > crashes/$$target-regressions.log 2>&1 \
	      || { cat crashes/$$target-regressions.log; exit 1; }; \
	  fi; \
	  echo "== $$target: fuzzing"; \
	  mkdir -p corpus/$$target; \
	  $(FUZZ_ENV) ./$$exe $(1) $(FUZZ_OPTIONS) -artifact_prefix=crashes/$$target- \
	    corpus/$$target $(KORVEL_ROOT)/fuzz/corpus/$$target > crashes/$$target.log 2>&1 \
	    || { tail -n 60 crashes/$$target.log; exit 1; }; \
	  grep -E '^(stat::number_of_executed_units|Done)' crashes/$$target.log || true; \
	done
endef

fuzz-short: fuzz-build
	$(call korvel_fuzz_run,-max_total_time=$(FUZZ_SHORT_TIME) -runs=$(FUZZ_SHORT_RUNS))

fuzz-long: fuzz-build
	$(call korvel_fuzz_run,-max_total_time=$(FUZZ_LONG_TIME))
