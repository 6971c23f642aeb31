# Drives the sanitized build (cmake/sanitized/) as a project of its own, compiled by clang 19
# with libFuzzer, and registers its tests with this build's ctest: one entry per suite,
# named sanitized.<library>.<suite>, and the bounded run of the grovekit fuzz target.
find_program(VENLOX_SANITIZE_CXX clang++-19)
find_program(VENLOX_SANITIZE_CC clang-19)
if(NOT VENLOX_BUILD_TESTS)
  return()
endif()
if(NOT VENLOX_SANITIZE_CXX OR NOT VENLOX_SANITIZE_CC)
  message(STATUS "clang-19 not found: the sanitized build and the MLS fuzz target are not built")
  return()
endif()
# Off by default: compiling the core, testbed, engine and desktop layers a second time
# roughly doubles a cold build, which a two-core CI machine cannot afford. Turn it on for a
# sanitized run of those tests: VENLOX_SANITIZE_CORE=ON scripts/test.sh
option(VENLOX_SANITIZE_CORE "The sanitized build also runs the core, testbed, engine and desktop command tests" OFF)
include(ExternalProject)
set(sanitized_dir ${CMAKE_BINARY_DIR}/sanitized)
ExternalProject_Add(venlox_sanitized
  SOURCE_DIR ${CMAKE_SOURCE_DIR}/cmake/sanitized
  BINARY_DIR ${sanitized_dir}
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS -DCMAKE_C_COMPILER=${VENLOX_SANITIZE_CC} -DCMAKE_CXX_COMPILER=${VENLOX_SANITIZE_CXX}
             -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVENLOX_DEFAULT_TEST_VECTORS=${VENLOX_DEFAULT_TEST_VECTORS}
             -DVENLOX_SANITIZE_CORE=${VENLOX_SANITIZE_CORE}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${sanitized_dir}/grovekit-fuzz/grovekit_message_fuzz)
# The sanitized programs' ctest entries are written by their builds; ctest reads them when
# it starts, so the entries follow whatever the last build made. Only the libraries this
# configuration sanitizes are read: programs left from an earlier build with the core layers
# on are stale and must not run.
set(sanitized_tests ${CMAKE_CURRENT_BINARY_DIR}/sanitized_tests.cmake)
if(VENLOX_SANITIZE_CORE)
  set(sanitized_entries_globs "[==[${sanitized_dir}/*_include.cmake]==]")
else()
  set(sanitized_entries_globs "[==[${sanitized_dir}/venlox-text/*_include.cmake]==] [==[${sanitized_dir}/grovekit/*_include.cmake]==]")
endif()
file(WRITE ${sanitized_tests}
  "file(GLOB_RECURSE parts ${sanitized_entries_globs})\n"
  "if(NOT parts)\n"
  "  add_test(sanitized_NOT_BUILT sanitized_NOT_BUILT)\n"
  "endif()\n"
  "foreach(part IN LISTS parts)\n"
  "  include(\"\${part}\")\n"
  "endforeach()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${sanitized_tests})

# A fresh corpus each run: the seeds are genuine messages of the group the run makes.
set(fuzz_dir ${sanitized_dir}/grovekit-fuzz)
add_test(NAME grovekit_message_fuzz
  COMMAND sh -c "rm -rf corpus && mkdir corpus && VENLOX_FUZZ_SEED_DIR=corpus exec ./grovekit_message_fuzz -runs=100000 -seed=1 -print_final_stats=1 corpus"
  WORKING_DIRECTORY ${fuzz_dir})
set_tests_properties(grovekit_message_fuzz PROPERTIES TIMEOUT 1200)
