# Tests that ctest learns of only once their executable is built. On a tree where it is not built
# yet, the executable stands as one failing test that says so: `ctest -N` on a partly built tree
# then lists it instead of searching for a program that is not there.
#
#   mirastel_tests_when_built(<target> <label> <file>)  ctest reads <file> once <target> exists;
#                                                      the stand-in test has the label <label>
function(mirastel_tests_when_built target label file)
  set(guard ${CMAKE_CURRENT_BINARY_DIR}/${target}_when_built.cmake)
  file(GENERATE OUTPUT ${guard} CONTENT
"if(EXISTS \"$<TARGET_FILE:${target}>\")
  include(\"${file}\")
else()
  add_test(${target}.not_built /bin/sh -c \"echo '${target} is not built: cmake --build <tree> --target ${target}' >&2; exit 1\")
  set_tests_properties(${target}.not_built PROPERTIES LABELS \"${label}\")
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${guard})
endfunction()
