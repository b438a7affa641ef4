# A toolchain file for binaries that load on older Linux systems (the shipped wheel): the compiler is
# the toolchain's own, the C library (headers, libc.so, startup files) that of an older Debian root
# named by TOLVEX_SYSROOT, so that the binaries ask for no symbol version that its C library lacks.
#
# The compiler's C++ runtime is linked in and kept out of the exports: an older system's libstdc++
# lacks what the compiler's headers call, and no other copy in the process may answer for this one.
# The unwinder (libgcc_s) stays shared: every such system has it, and its static form calls a C
# library function newer than the root's.
if(NOT TOLVEX_SYSROOT)
  set(TOLVEX_SYSROOT "$ENV{TOLVEX_SYSROOT}")
endif()
if(NOT IS_DIRECTORY "${TOLVEX_SYSROOT}")
  message(FATAL_ERROR "TOLVEX_SYSROOT: no such folder '${TOLVEX_SYSROOT}'")
endif()
# The compiler checks read this file again, in projects of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOLVEX_SYSROOT)
set(CMAKE_SYSROOT "${TOLVEX_SYSROOT}")

# The root's library folder comes first, with -B for its startup files: the compiler's own search
# list names the toolchain's C library whatever the sysroot.
file(GLOB TOLVEX_SYSROOT_LIBC "${TOLVEX_SYSROOT}/usr/lib/*/libc.so")
if(NOT TOLVEX_SYSROOT_LIBC)
  message(FATAL_ERROR "TOLVEX_SYSROOT: no C library in '${TOLVEX_SYSROOT}/usr/lib/*/'")
endif()
get_filename_component(TOLVEX_SYSROOT_LIBDIR "${TOLVEX_SYSROOT_LIBC}" DIRECTORY)
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT
      "-B${TOLVEX_SYSROOT_LIBDIR}/ -L${TOLVEX_SYSROOT_LIBDIR} -static-libstdc++ -Wl,--exclude-libs,ALL")
endforeach()
