# A toolchain file for the tests' build of another architecture, run there under emulation: Debian's
# cross compiler for TOLVEX_CROSS_TRIPLET, whose sysroot is that architecture's Debian root
# TOLVEX_SYSROOT. The root holds what the binaries run with and every header and library the build
# finds (Debian's cross compiler reads its multiarch folders), so they are built against what they
# load.
#
# The root is given to the compiler and to the searches, not as CMAKE_SYSROOT: the project takes the
# header-only libraries from outside a CMAKE_SYSROOT (the shipped wheel's older root lacks them),
# and this root has them all.
if(NOT TOLVEX_SYSROOT)
  set(TOLVEX_SYSROOT "$ENV{TOLVEX_SYSROOT}")
endif()
if(NOT IS_DIRECTORY "${TOLVEX_SYSROOT}")
  message(FATAL_ERROR "TOLVEX_SYSROOT: no such folder '${TOLVEX_SYSROOT}'")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOLVEX_SYSROOT)
set(TOLVEX_PYTHON_ROOT "${TOLVEX_SYSROOT}")
include(${CMAKE_CURRENT_LIST_DIR}/TolvexCrossTarget.cmake)

set(CMAKE_CXX_COMPILER ${TOLVEX_CROSS_TRIPLET}-g++)
set(CMAKE_CXX_FLAGS_INIT "--sysroot=${TOLVEX_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${TOLVEX_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
