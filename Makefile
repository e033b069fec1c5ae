# korvel: the plug-in, its tests and the demo.
#
#   make test    install missing Debian packages (as root; otherwise print the
#                apt-get line and stop), configure build/ from scratch, build
#                everything and run every test
#   make demo    build everything and run the half-bridge demo: a transient of
#                two plug-in transistors with their thermal networks, written
#                to build/demo/ (tran.csv, tran.raw, half_bridge.png), and the
#                two transistors' stress table (stress.csv, stress.png)
#   make build   configure (if needed) and build build/ without wiping it
#   make deps    only the package check
#
# Further targets live in mk/*.mk files of their own, included at the end.

KORVEL_ROOT := $(abspath $(dir $(firstword $(MAKEFILE_LIST))))
BUILD_DIR ?= $(KORVEL_ROOT)/build
JOBS ?= $(shell nproc 2>/dev/null || echo 4)
CMAKE_OPTIONS ?=

# The compiler and build tools, the test frameworks, and what the reference
# host and the demo need (sparse solver, ngspice as the independent simulator,
# gnuplot for plots).
PACKAGES := g++ cmake make googletest libgtest-dev libgmock-dev libbenchmark-dev libsuitesparse-dev ngspice \
	gnuplot-nox
APT_GET := DEBIAN_FRONTEND=noninteractive apt-get

.DEFAULT_GOAL := build
.PHONY: build test demo deps configure clean

deps:
	@missing=""; \
	for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' "$$p" 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "Installing:$$missing"; \
	    $(APT_GET) install -y $$missing || { $(APT_GET) update && $(APT_GET) install -y $$missing; } || exit 1; \
	  else \
	    echo "Missing packages. Install them as root with:"; \
	    echo "  apt-get install -y$$missing"; \
	    exit 1; \
	  fi; \
	fi

configure: deps
	@test -f $(BUILD_DIR)/CMakeCache.txt || cmake -S $(KORVEL_ROOT) -B $(BUILD_DIR) $(CMAKE_OPTIONS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: deps
	rm -rf $(BUILD_DIR)
	cmake -S $(KORVEL_ROOT) -B $(BUILD_DIR) $(CMAKE_OPTIONS)
	cmake --build $(BUILD_DIR) -j $(JOBS)
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

demo: build
	$(KORVEL_ROOT)/scripts/demo.sh $(BUILD_DIR) $(BUILD_DIR)/demo

clean:
	rm -rf $(BUILD_DIR)

-include $(KORVEL_ROOT)/mk/*.mk
