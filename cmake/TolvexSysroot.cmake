# A toolchain file for binaries that load on older Linux systems (the shipped wheel): the C library
# and the C++ runtime (headers, libraries, startup files) are those of an older Debian root named
# by TOLVEX_SYSROOT, so that the binaries ask for no symbol version that its libraries lack.
#
# The compiler is Clang: given a sysroot it takes the C++ runtime and the startup files from the
# GCC installed there. GCC takes its own, newer ones whatever the sysroot, and its statically
# linked runtime would call C library functions newer than the root's without asking for their
# versions (unseen until the library fails to load).
if(NOT TOLVEX_SYSROOT)
  set(TOLVEX_SYSROOT "$ENV{TOLVEX_SYSROOT}")
endif()
if(NOT IS_DIRECTORY "${TOLVEX_SYSROOT}")
  message(FATAL_ERROR "TOLVEX_SYSROOT: no such folder '${TOLVEX_SYSROOT}'")
endif()
# The compiler checks read this file again, in projects of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOLVEX_SYSROOT)
set(CMAKE_SYSROOT "${TOLVEX_SYSROOT}")
set(CMAKE_CXX_COMPILER clang++)
