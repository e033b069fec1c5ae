# Cross build of the 32-bit Windows plug-in with Debian's mingw-w64 i686
# compiler (package g++-mingw-w64-i686). Used by the dll/ project:
#   cmake -S dll -B build-dll -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake
#
# Everything is linked statically (libgcc, libstdc++, winpthread), so the DLL
# and the test host import only the C runtime and kernel32. Doubles are computed
# in SSE2 registers, not on the x87 stack, so that every operation rounds to
# double as it does in the x86-64 build.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(KORVEL_MINGW_TRIPLE i686-w64-mingw32)

# Debian ships the compiler in a win32 and a posix threading variant; the posix
# one carries the complete C++ thread library, and with -static its winpthread
# part ends up inside the binary.
find_program(KORVEL_MINGW_CXX NAMES ${KORVEL_MINGW_TRIPLE}-g++-posix ${KORVEL_MINGW_TRIPLE}-g++)
find_program(KORVEL_MINGW_CC NAMES ${KORVEL_MINGW_TRIPLE}-gcc-posix ${KORVEL_MINGW_TRIPLE}-gcc)
if(NOT KORVEL_MINGW_CXX OR NOT KORVEL_MINGW_CC)
  message(FATAL_ERROR "${KORVEL_MINGW_TRIPLE} compiler not found; install it with: apt-get install -y g++-mingw-w64-i686")
endif()
set(CMAKE_C_COMPILER ${KORVEL_MINGW_CC})
set(CMAKE_CXX_COMPILER ${KORVEL_MINGW_CXX})
set(CMAKE_RC_COMPILER ${KORVEL_MINGW_TRIPLE}-windres)
find_program(CMAKE_OBJDUMP ${KORVEL_MINGW_TRIPLE}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${KORVEL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

