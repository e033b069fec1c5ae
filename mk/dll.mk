# The 32-bit Windows DLL: cross build with Debian's mingw-w64 i686 compiler,
# checks of its export and import tables, and the test host under wine.
# Included by the root Makefile; also usable on its own:
#   make -f mk/dll.mk dll        korvel.dll and dll_test_host.exe in build-dll/
#   make -f mk/dll.mk test-dll   the Windows test host under wine, compared
#                                with the same host built natively
# Run as root, both targets install the cross compiler and wine when they are
# missing; otherwise they print the line that does.

KORVEL_DLL_ROOT := $(abspath $(dir $(lastword $(MAKEFILE_LIST)))..)
ifeq ($(.DEFAULT_GOAL),)
.DEFAULT_GOAL := dll
endif

DLL_BUILD ?= $(KORVEL_DLL_ROOT)/build-dll
DLL_NATIVE_BUILD ?= $(KORVEL_DLL_ROOT)/build-dllnative
DLL_TOOLCHAIN := $(KORVEL_DLL_ROOT)/cmake/toolchain-mingw-i686.cmake
DLL_TRIPLE := i686-w64-mingw32
DLL_OBJDUMP := $(DLL_TRIPLE)-objdump
DLL_JOBS ?= $(shell nproc 2>/dev/null || echo 4)
# Doubles that pass through exp, log, log1p, pow or tanh may differ in their
# last bits between glibc and the mingw-w64 runtime; see dll/README.md.
DLL_MAX_ULP ?= 4

DLL_EXPORTS := GetPlugIn GetVersionNumber ListNodeInfo UDMInit UDMMain
# Anything else in an import table means a runtime DLL the host machine may
# not have (libstdc++-6, libgcc_s, libwinpthread-1) or an unwanted system one.
DLL_ALLOWED_IMPORTS := ^(msvcrt\.dll|kernel32\.dll|api-ms-win-crt-[a-z0-9-]+\.dll)$$

DLL_WINE_ENV := env -u DISPLAY -u WAYLAND_DISPLAY WINEPREFIX=$(DLL_BUILD)/wineprefix WINEDEBUG=-all \
	WINEDLLOVERRIDES="mscoree,mshtml="

# Other installs may hold the package lock for a while; wait for it.
DLL_APT := DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300
DLL_CROSS_INSTALL := apt-get install -y g++-mingw-w64-i686
DLL_WINE_INSTALL := dpkg --add-architecture i386 && apt-get update && apt-get install -y wine wine32:i386

.PHONY: dll test-dll dll-check dll-cross-compiler dll-cross-compiler-for-test dll-wine dll-native dll-install \
	clean-dll

dll-cross-compiler:
	@if ! command -v $(DLL_TRIPLE)-g++ >/dev/null 2>&1; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "Installing the mingw-w64 i686 cross compiler"; \
	    $(DLL_APT) install -y g++-mingw-w64-i686 || { $(DLL_APT) update && $(DLL_APT) install -y g++-mingw-w64-i686; }; \
	  else \
	    echo "The $(DLL_TRIPLE) cross compiler is missing. Install it with:"; \
	    echo "  sudo $(DLL_CROSS_INSTALL)"; exit 1; \
	  fi; \
	fi

# For make test: the suite checks korvel.dll's tables when the cross compiler
# is there and skips that check otherwise, so a missing compiler is installed
# when possible and never stops the suite. After the root Makefile's own
# package check, so that the two installs do not run at once under -j.
dll-cross-compiler-for-test:
	@if ! command -v $(DLL_TRIPLE)-g++ >/dev/null 2>&1; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "Installing the mingw-w64 i686 cross compiler for the DLL checks"; \
	    $(DLL_APT) install -y g++-mingw-w64-i686 || { $(DLL_APT) update && $(DLL_APT) install -y g++-mingw-w64-i686; } || \
	      echo "Could not install g++-mingw-w64-i686; the DLL checks will be skipped"; \
	  else \
	    echo "No $(DLL_TRIPLE) cross compiler: the DLL checks will be skipped. Install it with:"; \
	    echo "  sudo $(DLL_CROSS_INSTALL)"; \
	  fi; \
	fi

ifeq ($(KORVEL_ROOT),$(KORVEL_DLL_ROOT))
dll-cross-compiler-for-test: deps
test: dll-cross-compiler-for-test
endif

# wine alone is not enough: the 32-bit loader comes with wine32:i386.
dll-wine:
	@if ! command -v wine >/dev/null 2>&1 || \
	    ! dpkg-query -W -f='$${Status}' wine32:i386 2>/dev/null | grep -q 'install ok installed'; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "Installing wine with its 32-bit part"; \
	    dpkg --add-architecture i386 && $(DLL_APT) update && $(DLL_APT) install -y wine wine32:i386; \
	  else \
	    echo "wine with its 32-bit part is missing. Install it with:"; \
	    echo "  sudo sh -c '$(DLL_WINE_INSTALL)'"; exit 1; \
	  fi; \
	fi

dll: dll-cross-compiler
	@test -f $(DLL_BUILD)/CMakeCache.txt || \
	  cmake -S $(KORVEL_DLL_ROOT)/dll -B $(DLL_BUILD) -DCMAKE_TOOLCHAIN_FILE=$(DLL_TOOLCHAIN)
	cmake --build $(DLL_BUILD) -j $(DLL_JOBS)
	@$(MAKE) --no-print-directory -f $(KORVEL_DLL_ROOT)/mk/dll.mk dll-check

# The DLL exports exactly the five entries under their plain names (no
# decorated stdcall names, nothing the linker would export on its own), and it
# and the test host import only the C runtime and kernel32.
dll-check:
	@set -e; dll=$(DLL_BUILD)/korvel.dll; \
	$(DLL_OBJDUMP) -p $$dll | grep -q 'file format pei-i386' || { echo "FAIL: $$dll is not a 32-bit PE file"; exit 1; }; \
	names=$$($(DLL_OBJDUMP) -p $$dll | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$$/p' | \
	  sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $$//'); \
	count=$$($(DLL_OBJDUMP) -p $$dll | sed -n 's/^[[:space:]]*Export Address Table[[:space:]]*\([0-9a-f]*\)$$/\1/p' | head -n 1); \
	if [ "$$names" != "$(DLL_EXPORTS)" ] || [ "$$((0x$$count))" != 5 ]; then \
	  echo "FAIL: korvel.dll exports [$$names] ($$((0x$$count)) entries), expected [$(DLL_EXPORTS)]"; exit 1; \
	fi; \
	echo "korvel.dll exports: $$names"; \
	for file in $$dll $(DLL_BUILD)/dll_test_host.exe; do \
	  imports=$$($(DLL_OBJDUMP) -p $$file | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | LC_ALL=C sort -u); \
	  bad=$$(printf '%s\n' $$imports | grep -Ev '$(DLL_ALLOWED_IMPORTS)' || true); \
	  if [ -n "$$bad" ]; then echo "FAIL: $$(basename $$file) imports $$(echo $$bad)"; exit 1; fi; \
	  echo "$$(basename $$file) imports: $$(echo $$imports)"; \
	done

# The same test host and plug-in sources built natively: their run is the
# reference that the Windows run must reproduce.
dll-native:
	@test -f $(DLL_NATIVE_BUILD)/CMakeCache.txt || cmake -S $(KORVEL_DLL_ROOT)/dll -B $(DLL_NATIVE_BUILD)
	cmake --build $(DLL_NATIVE_BUILD) -j $(DLL_JOBS)

test-dll: dll dll-wine dll-native
	cd $(DLL_NATIVE_BUILD) && ./dll_test_host ./libkorvel.so results.txt
	cp $(DLL_NATIVE_BUILD)/results.txt $(DLL_BUILD)/reference.txt
	@status=0; cd $(DLL_BUILD) && \
	timeout 600 $(DLL_WINE_ENV) wine ./dll_test_host.exe korvel.dll results.txt reference.txt \
	  --max-ulp $(DLL_MAX_ULP) || status=$$?; \
	$(DLL_WINE_ENV) wineserver -w || true; \
	if [ $$status -ne 0 ]; then echo "FAIL: the Windows test host under wine (exit $$status)"; exit 1; fi

# A copy without debug information, for the host machine:
#   make dll-install DLL_DEST=/path/to/host/models
DLL_DEST ?= $(DLL_BUILD)/dist
dll-install: dll
	mkdir -p $(DLL_DEST)
	$(DLL_TRIPLE)-strip --strip-debug -o $(DLL_DEST)/korvel.dll $(DLL_BUILD)/korvel.dll
	@echo "installed $(DLL_DEST)/korvel.dll"

clean-dll:
	rm -rf $(DLL_BUILD) $(DLL_NATIVE_BUILD)
