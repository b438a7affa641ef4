# tolvex_bundle_library(target): gives the shared library `target`, as a wheel bundles it, a name
# of its own, so that a library of its usual name that the process has already loaded (the
# vendor's, loaded by other code) cannot stand in for it.
#
# The file and its SONAME become lib<target>-<hash>.so, as auditwheel names the libraries it grafts
# (the hash is of the project's name and version). The dynamic loader satisfies a needed name with
# any loaded object of that SONAME before it looks at the run path, so under the usual name the
# module would be handed the other library and miss the operations it lacks.
#
# On ELF the exports also carry a version node of that name, which the module's references record.
# Objects loaded with RTLD_GLOBAL are searched before the module's own dependencies; for a versioned
# reference the loader passes over a definition of another version, so a namesake that versions its
# symbols never supplies the module's operations. A definition without any version still satisfies
# a versioned reference (glibc accepts it, as it accepts libraries built without versions), so a
# namesake without versions loaded with RTLD_GLOBAL still wins: nothing the module or the library
# carries changes the order of that search. Loaded with RTLD_LOCAL, the default, no namesake is
# searched at all.
function(tolvex_bundle_library target)
  string(SHA256 hash "${PROJECT_NAME} ${PROJECT_VERSION}")
  string(SUBSTRING "${hash}" 0 8 hash)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${target}-${hash})
  if(CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
    string(TOUPPER "TOLVEX_${target}_${hash}" node)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}-${hash}.map)
    # Written only when it changes, so that a reconfigure does not relink.
    file(CONFIGURE OUTPUT ${script} CONTENT "${node} {\n  global: *;\n};\n")
    target_link_options(${target} PRIVATE "LINKER:--version-script=${script}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
  endif()
endfunction()
