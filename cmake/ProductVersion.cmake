# The version an executable reports lives in one generated source per version, linked by each
# executable as an object library. The libraries only declare it, so that a second program of
# another version (the update tests need one) is a relink, not a second build.
#
#   mirastel_product_version(<target> <version>)  makes the object library <target>
function(mirastel_product_version target version)
  set(source ${PROJECT_BINARY_DIR}/generated/product_version_${target}.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/product_version.cpp.in ${source} @ONLY)
  add_library(${target} OBJECT ${source})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/support/include)
  target_link_libraries(${target} PRIVATE project_options)
endfunction()
