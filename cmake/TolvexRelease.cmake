# The shipped build (Release: the wheel and the default ./dev build) is the fastest that keeps debug
# information usable: -O3 with -g. Link-time optimisation was measured and left out: the property
# paths, where the time is the binding library's dispatch, came out the same, and it made the build
# several times slower. Sanitizer and debug builds keep their own flags.
if(NOT MSVC)
  set(CMAKE_CXX_FLAGS_RELEASE "-O3 -g -DNDEBUG")
endif()
