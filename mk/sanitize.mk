# make test-sanitize: the whole test suite built by g++ with AddressSanitizer
# (LeakSanitizer included) and UndefinedBehaviorSanitizer in build-sanitize/,
# then run by ctest. Any report ends the test that triggered it.
#
# Included by the root Makefile (then its package check `deps` runs first);
# may also be run as `make -f mk/sanitize.mk test-sanitize`.

KORVEL_ROOT ?= $(abspath $(dir $(lastword $(MAKEFILE_LIST)))/..)
SANITIZE_DIR ?= $(KORVEL_ROOT)/build-sanitize
# Every UBSan check is on, the alignment check included: InstanceState's
# layout is the host's, packed to 4 bytes, so its doubles lie on 4-byte
# boundaries by design; code and tests read and write such fields by value
# (a copy, +field, memcpy) and never bind a reference to one.
SANITIZE_FLAGS ?= -fsanitize=address,undefined,float-cast-overflow \
  -fno-sanitize-recover=all -fno-omit-frame-pointer
SANITIZE_GENERATOR ?= $(if $(shell command -v ninja 2>/dev/null),Ninja,Unix Makefiles)
SANITIZE_JOBS ?= $(shell nproc 2>/dev/null || echo 4)
# The soak test's request count under the sanitizers (its own default is larger).
SANITIZE_SOAK_REQUESTS ?= 150000

.PHONY: test-sanitize build-sanitize

# The root Makefile's package check, when there is one.
SANITIZE_DEPS ?= $(if $(PACKAGES),deps)

build-sanitize: $(SANITIZE_DEPS)
	cmake -S $(KORVEL_ROOT) -B $(SANITIZE_DIR) -G "$(SANITIZE_GENERATOR)" \
	  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
	  -DCMAKE_C_FLAGS_DEBUG="-O1 -g" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
	  -DCMAKE_C_FLAGS="$(SANITIZE_FLAGS)" -DCMAKE_CXX_FLAGS="$(SANITIZE_FLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE_FLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(SANITIZE_FLAGS)" \
	  -DKORVEL_BUILD_BENCH=OFF
	cmake --build $(SANITIZE_DIR) -j $(SANITIZE_JOBS)

test-sanitize: build-sanitize
	cd $(SANITIZE_DIR) && \
	  ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  KORVEL_SOAK_REQUESTS=$(SANITIZE_SOAK_REQUESTS) \
	  ctest --output-on-failure -j $(SANITIZE_JOBS)

# make test-threads: the whole test suite built by g++ with ThreadSanitizer
# in build-tsan/ and run by ctest, the threads' own tests first: korvel-sim
# evaluates the plug-in instances of a load on several threads, and any race
# between them, the worker pool and the host's shared lists ends the test.
TSAN_DIR ?= $(KORVEL_ROOT)/build-tsan
TSAN_FLAGS ?= -fsanitize=thread -fno-omit-frame-pointer

.PHONY: test-threads build-tsan

build-tsan: $(SANITIZE_DEPS)
	cmake -S $(KORVEL_ROOT) -B $(TSAN_DIR) -G "$(SANITIZE_GENERATOR)" \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
	  -DCMAKE_C_FLAGS="$(TSAN_FLAGS)" -DCMAKE_CXX_FLAGS="$(TSAN_FLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$(TSAN_FLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(TSAN_FLAGS)" \
	  -DKORVEL_BUILD_BENCH=OFF
	cmake --build $(TSAN_DIR) -j $(SANITIZE_JOBS)

test-threads: build-tsan
	cd $(TSAN_DIR) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(SANITIZE_JOBS) -R '^(WorkerPool|PluginThreads)\.' && \
	  TSAN_OPTIONS=halt_on_error=1 KORVEL_SOAK_REQUESTS=$(SANITIZE_SOAK_REQUESTS) \
	  ctest --output-on-failure -j $(SANITIZE_JOBS) -E '^(WorkerPool|PluginThreads)\.'
