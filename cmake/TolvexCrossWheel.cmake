# A toolchain file for the shipped wheel of another machine (TOLVEX_CROSS_TRIPLET): Clang targets it
# against that architecture's older root TOLVEX_SYSROOT (TolvexSysroot.cmake), so that the wheel
# asks for the same C library as the host's. The older root has no Python 3.14: the target
# interpreter's configuration header and module suffix come from the Debian root its tests run in
# (TOLVEX_PYTHON_ROOT).
include(${CMAKE_CURRENT_LIST_DIR}/TolvexCrossTarget.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/TolvexSysroot.cmake)
set(CMAKE_CXX_COMPILER_TARGET ${TOLVEX_CROSS_TRIPLET})
# The project looks for the configuration header outside the sysroot.
list(APPEND CMAKE_INCLUDE_PATH "${TOLVEX_PYTHON_ROOT}/usr/include")
# Logging's CMake packages lie in the toolchain's own multiarch folder; only their headers are
# used, the same for every machine.
foreach(package spdlog fmt)
  file(GLOB TOLVEX_PACKAGE_DIR /usr/lib/*-linux-gnu/cmake/${package})
  if(TOLVEX_PACKAGE_DIR)
    list(GET TOLVEX_PACKAGE_DIR 0 ${package}_DIR)
  endif()
endforeach()
