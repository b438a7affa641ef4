# The target of a cross build, for the toolchain files that include this one: Linux on the machine
# of the GNU triplet TOLVEX_CROSS_TRIPLET (aarch64-linux-gnu, s390x-linux-gnu), for the Python 3.14
# installed in the Debian root TOLVEX_PYTHON_ROOT of that architecture.
foreach(var TOLVEX_CROSS_TRIPLET TOLVEX_PYTHON_ROOT)
  if(NOT ${var})
    set(${var} "$ENV{${var}}")
  endif()
endforeach()
if(NOT TOLVEX_CROSS_TRIPLET MATCHES "^([a-z0-9_]+)-linux-gnu$")
  message(FATAL_ERROR "TOLVEX_CROSS_TRIPLET: no GNU triplet of Linux '${TOLVEX_CROSS_TRIPLET}'")
endif()
# The compiler checks read the toolchain file again, in projects of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOLVEX_CROSS_TRIPLET TOLVEX_PYTHON_ROOT)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${CMAKE_MATCH_1})

# The interpreter that runs the build is the host's: the modules' file name suffix is the target
# interpreter's, read from its build configuration in the root.
set(TOLVEX_SYSCONFIGDATA
    "${TOLVEX_PYTHON_ROOT}/usr/lib/python3.14/_sysconfigdata__linux_${TOLVEX_CROSS_TRIPLET}.py")
if(NOT EXISTS "${TOLVEX_SYSCONFIGDATA}")
  message(FATAL_ERROR "TOLVEX_PYTHON_ROOT: no Python 3.14 for ${TOLVEX_CROSS_TRIPLET} in '${TOLVEX_PYTHON_ROOT}'")
endif()
file(STRINGS "${TOLVEX_SYSCONFIGDATA}" TOLVEX_EXT_SUFFIX REGEX "'EXT_SUFFIX': '[^']*'" LIMIT_COUNT 1)
string(REGEX REPLACE ".*'EXT_SUFFIX': '([^']*)'.*" "\\1" TOLVEX_EXT_SUFFIX "${TOLVEX_EXT_SUFFIX}")
# What the binding library takes as given, then asks no interpreter.
set(PYTHON_MODULE_EXTENSION "${TOLVEX_EXT_SUFFIX}")
set(PYTHON_MODULE_DEBUG_POSTFIX "")
set(PYTHON_IS_DEBUG OFF)
# Where its headers are: the host interpreter's answer would be its own.
set(Python_INCLUDE_DIR "${TOLVEX_PYTHON_ROOT}/usr/include/python3.14")
