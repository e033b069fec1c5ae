# make soak: the reliability bench. The hostile-host soak test
# (tests/soak/soak_test.cpp) on the Release build in build/: SOAK_REQUESTS
# requests over a pool of instances of the three kinds in one fixed random
# sequence (SOAK_SEED), about one in a hundred of them a fault the host
# injects (blocks too small, offsets past a block's end, discarded, null and
# stale handles, releases of blocks never set up). It prints the requests
# sent, the faults injected by kind and the handles, locks and heap before
# and after, and fails on the first request that breaks a rule or on
# anything kept. Bounded by SOAK_TIMEOUT seconds; the default sequence runs
# in well under two minutes on one core.
#
# Included by the root Makefile (then its build runs first); may also be run
# as `make -f mk/soak.mk soak` on an existing build/.

KORVEL_ROOT ?= $(abspath $(dir $(lastword $(MAKEFILE_LIST)))/..)
BUILD_DIR ?= $(KORVEL_ROOT)/build
SOAK_REQUESTS ?= 20000000
SOAK_SEED ?= 20261225
SOAK_TIMEOUT ?= 600

.PHONY: soak

SOAK_BUILD ?= $(if $(PACKAGES),build)

soak: $(SOAK_BUILD)
	@test -x $(BUILD_DIR)/tests/soak_test || { echo "no $(BUILD_DIR)/tests/soak_test: run make build first"; exit 1; }
	@start=$$(date +%s); status=0; \
	KORVEL_SOAK_REQUESTS=$(SOAK_REQUESTS) KORVEL_SOAK_SEED=$(SOAK_SEED) \
	  timeout $(SOAK_TIMEOUT) $(BUILD_DIR)/tests/soak_test --gtest_filter='Soak.*' > $(BUILD_DIR)/soak.log 2>&1 || status=$$?; \
	grep -E '^soak:|Failure|Which is|FAILED|PASSED' $(BUILD_DIR)/soak.log; \
	echo "soak: $$(( $$(date +%s) - start )) s, exit $$status (log: $(BUILD_DIR)/soak.log)"; \
	exit $$status
