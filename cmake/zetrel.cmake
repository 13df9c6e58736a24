# zetrel_library(<name> SOURCES ... DEPS ...)
# One static library per area; headers live beside the sources and are
# included as "<area>/<file>.h" from the src/ root.
function(zetrel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# zetrel_test(<name> SOURCES ... DEPS ...): one GoogleTest executable per area.
function(zetrel_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  # A hung test must fail the run, not stall it.
  set_tests_properties(${name} PROPERTIES TIMEOUT 900)
endfunction()
