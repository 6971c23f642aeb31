# A suite's time limit, in seconds; the sanitized build's programs run several times slower.
if(NOT DEFINED VENLOX_TEST_TIMEOUT)
  set(VENLOX_TEST_TIMEOUT 1200)
endif()

# venlox_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [PREFIX <ctest prefix>] [WHOLE]
#             [NETNS_PREFIX <ctest prefix>])
# WHOLE: one ctest entry for the whole program instead of one per suite.
# NETNS_PREFIX: the suites whose names start with "Netns" run inside a network namespace of
# their own (testsupport/in_netns.sh is their launcher) under <NETNS_PREFIX>.<suite without "Netns">.
# One test program; ctest gets one entry per GoogleTest suite of it, <prefix>.<suite>
# (the prefix defaults to <name>, after VENLOX_TEST_NAME_PREFIX). VENLOX_TEST_ENVIRONMENT
# adds to every test's environment; VENLOX_TEST_COMPILE_OPTIONS to the compilation of the
# program's own sources.
function(venlox_test name)
  if(NOT VENLOX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "WHOLE" "PREFIX;NETNS_PREFIX" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_PREFIX)
    set(ARG_PREFIX ${name})
  endif()
  set(ARG_PREFIX "${VENLOX_TEST_NAME_PREFIX}${ARG_PREFIX}")
  add_executable(${name} ${ARG_SOURCES})
  if(VENLOX_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VENLOX_UNITY_BATCH_SIZE})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} venlox_testsupport GTest::gtest GTest::gmock venlox_gtest_main)
  target_compile_options(${name} PRIVATE ${VENLOX_TEST_COMPILE_OPTIONS})
  set_property(TARGET ${name} PROPERTY VENLOX_TEST_PROGRAM ON)
  set(environment "VENLOX_DEFAULT_TEST_VECTORS=${VENLOX_DEFAULT_TEST_VECTORS}" ${VENLOX_TEST_ENVIRONMENT})
  if(ARG_WHOLE)
    # Written to a file ctest includes, like the per-suite entries, so a build that drives
    # this one as a sub-project (the sanitized build) takes the entry over as well.
    set(props "TIMEOUT ${VENLOX_TEST_TIMEOUT} SKIP_RETURN_CODE 77 ENVIRONMENT [==[${environment}]==]")
    if(ARG_LABELS)
      string(APPEND props " LABELS [==[${ARG_LABELS}]==]")
    endif()
    set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
    file(GENERATE OUTPUT "${include_file}" CONTENT
      "add_test([==[${ARG_PREFIX}]==] [==[$<TARGET_FILE:${name}>]==] --gtest_brief=1)\n\
set_tests_properties([==[${ARG_PREFIX}]==] PROPERTIES ${props})\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
    return()
  endif()
  set(netns "")
  if(ARG_NETNS_PREFIX)
    set(netns NETNS_PREFIX "${VENLOX_TEST_NAME_PREFIX}${ARG_NETNS_PREFIX}")
  endif()
  venlox_register_suites(${name} ${ARG_PREFIX} TIMEOUT ${VENLOX_TEST_TIMEOUT} ENVIRONMENT "${environment}" LABELS "${ARG_LABELS}"
                         SKIP_RETURN_CODE 77 ${netns})
endfunction()

# venlox_register_suites(<target> <ctest prefix> [TIMEOUT <s>] [SKIP_RETURN_CODE <n>] [ENVIRONMENT <list>]
#                        [LABELS <list>] [NETNS_PREFIX <prefix>])
# After every build of <target> its suites are listed (--gtest_list_tests) and ctest gets
# one entry per suite, <prefix>.<suite>, running `--gtest_filter=<suite>.*`. A suite is the
# unit of set-up (a fixture's SetUpTestSuite may start a testbed) and each runs in its own
# process, so suites never see each other's process-wide state.
function(venlox_register_suites target prefix)
  cmake_parse_arguments(ARG "" "TIMEOUT;SKIP_RETURN_CODE;NETNS_PREFIX" "ENVIRONMENT;LABELS" ${ARGN})
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(props_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  set(props "")
  if(ARG_TIMEOUT)
    string(APPEND props " TIMEOUT ${ARG_TIMEOUT}")
  endif()
  if(ARG_SKIP_RETURN_CODE)
    string(APPEND props " SKIP_RETURN_CODE ${ARG_SKIP_RETURN_CODE}")
  endif()
  if(ARG_ENVIRONMENT)
    string(APPEND props " ENVIRONMENT [==[${ARG_ENVIRONMENT}]==]")
  endif()
  if(ARG_LABELS)
    string(APPEND props " LABELS [==[${ARG_LABELS}]==]")
  endif()
  set(netns_lines "")
  if(ARG_NETNS_PREFIX)
    set(netns_lines "set(netns_prefix [===[${ARG_NETNS_PREFIX}]===])\nset(netns_launcher [===[${VENLOX_SOURCE_ROOT}/testsupport/in_netns.sh]===])\n")
  endif()
  file(WRITE "${props_file}" "set(suite_properties [===[${props}]===])\n${netns_lines}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:${target}> -DPREFIX=${prefix} -DPROPERTIES=${props_file}
            -DOUT=${list_file} -P ${VENLOX_CMAKE_DIR}/list_test_suites.cmake
    BYPRODUCTS ${list_file}
    VERBATIM)
  file(WRITE "${include_file}"
    "if(EXISTS [==[${list_file}]==])\n"
    "  include([==[${list_file}]==])\n"
    "else()\n"
    "  add_test([==[${prefix}_NOT_BUILT]==] [==[${prefix}_NOT_BUILT]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# venlox_bench(<name> SOURCES <files...> LIBS <targets...>)
function(venlox_bench name)
  if(NOT VENLOX_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
endfunction()

# venlox_component_tests(<prefix> LIBS <targets...> [EXTRA_SOURCES <files...>] [NETNS_PREFIX <prefix>])
# Every tests/**/*_test.cpp of the calling folder goes into one test program,
# <prefix>_tests; ctest runs its suites (<prefix>.<suite>) in parallel. Linking the static stack once per
# library instead of once per file is most of the build's cost saved.
# Each suite runs in a process of its own, so a test that forks, kills a child (SIGKILL),
# sets a crash point in the child's environment or holds process-wide state for its suite
# belongs in the shared program too. Only a file that changes the whole program marks itself
# with "// venlox-test: own program" in its first lines (it replaces the allocator's delete,
# or sets up or re-executes its process from a static initializer): it is its own program,
# <prefix>_<stem>, and one ctest entry.
# A build that sets VENLOX_TEST_COMPONENTS (the sanitized build) makes only those.
function(venlox_component_tests prefix)
  if(NOT VENLOX_BUILD_TESTS)
    return()
  endif()
  if(DEFINED VENLOX_TEST_COMPONENTS AND NOT prefix IN_LIST VENLOX_TEST_COMPONENTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NETNS_PREFIX" "LIBS;EXTRA_SOURCES" ${ARGN})
  set(netns "")
  if(ARG_NETNS_PREFIX)
    set(netns NETNS_PREFIX ${ARG_NETNS_PREFIX})
  endif()
  file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(NOT test_sources)
    return()
  endif()
  set(shared_sources "")
  foreach(src IN LISTS test_sources)
    file(STRINGS ${src} own_program LIMIT_COUNT 1 REGEX "^// venlox-test: own program")
    if(own_program)
      get_filename_component(stem ${src} NAME_WE)
      venlox_test(${prefix}_${stem} SOURCES ${src} ${ARG_EXTRA_SOURCES} LIBS ${ARG_LIBS} WHOLE)
    else()
      list(APPEND shared_sources ${src})
    endif()
  endforeach()
  if(shared_sources)
    venlox_test(${prefix}_tests SOURCES ${shared_sources} ${ARG_EXTRA_SOURCES} LIBS ${ARG_LIBS} PREFIX ${prefix} ${netns})
  endif()
endfunction()

# Test programs compile several of their sources as one unit: most of a test source's compile
# time goes to parsing and instantiating the same library headers, GoogleTest and JSON
# templates again, and a unit of sixteen does that once instead of sixteen times. Sixteen
# rather than eight saves another quarter of a test program's compile time (two engine test
# units of eight: 73 s; the same sources as one unit: 53 s, at 2.1 GB rather than 1.7 GB of
# memory); thirty-two would save a little more for 3.3 GB a unit. A test source therefore
# gives its file-local helpers names no other test source of its program uses;
# VENLOX_UNITY_TESTS=OFF compiles each source on its own.
option(VENLOX_UNITY_TESTS "Compile test programs' sources in units of several" ON)
set(VENLOX_UNITY_BATCH_SIZE 16 CACHE STRING "Sources per unit of a test program")

# The larger libraries compile in units as well, for the same reason: their sources are short
# and each spent most of its time on the same Boost.Asio, JSON and fmt templates (sixteen a
# unit: two engine units of eight at -O2 took 58 s, as one unit 50 s). A file-local
# name (in an anonymous namespace, or static) is therefore unique within its library, not
# only within its source: `kRequestFields` of one call is `kCatchUpRequestFields`, and
# helpers that several sources had each written once live in one header. GCC's warning
# about a type of an anonymous namespace inside another type is meant for headers, which a
# source included into a unit now looks like, and is off for these units.
# VENLOX_UNITY_LIBRARIES=OFF compiles each source on its own (and shows a source that
# leans on an include another source of its unit made).
option(VENLOX_UNITY_LIBRARIES "Compile the larger libraries' sources in units of several" ON)
set(VENLOX_UNITY_LIBRARY_BATCH_SIZE 16 CACHE STRING "Sources per unit of a library")
# A library whose units of sixteen stay light (the engine's, at 1.2 to 2.0 GB; the
# delivery-service client's, grovekit's and the desktop commands', at 1.0 to 2.0 GB) goes in
# units of thirty-two, at up to 2.3 GB: two of its units of sixteen took 5 to 30 % more compile
# time than the same sources as one unit (the engine: 57.0 s against 50.2 s, 31.7 s against
# 24.4 s, 39.6 s against 30.4 s; the delivery-service client: 46.5 s against 42.0 s; grovekit:
# 29.8 s against 24.8 s; the commands: 40.6 s against 36.0 s). The listeners' units of the
# testbed already take 2.8 GB at sixteen; the relay library's sources share names across its
# two units, and the core's network layer gained nothing.
set(VENLOX_UNITY_LIGHT_LIBRARY_BATCH_SIZE 32 CACHE STRING "Sources per unit of a library whose units are light")

# venlox_unity_library(<target> [LIGHT]): <target> compiles its sources in units (LIGHT: in
# the larger units of a library whose units take little memory).
function(venlox_unity_library target)
  if(NOT VENLOX_UNITY_LIBRARIES)
    return()
  endif()
  cmake_parse_arguments(ARG "LIGHT" "" "" ${ARGN})
  set(batch ${VENLOX_UNITY_LIBRARY_BATCH_SIZE})
  if(ARG_LIGHT)
    set(batch ${VENLOX_UNITY_LIGHT_LIBRARY_BATCH_SIZE})
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
endfunction()

# The version the program reports (the window and the update check show it, the search index
# marks its checks with it). Only the few sources that read it are given it, each compiled on its
# own, so every other compile line is the same whatever the version, and a program of another
# version (venlox_program_of_version) is those compiles and a link.
# venlox_version_sources(<library> <source>...)
function(venlox_version_sources library)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_DEFINITIONS VENLOX_VERSION="${PROJECT_VERSION}")
  foreach(source ${ARGN})
    set_property(GLOBAL APPEND PROPERTY VENLOX_VERSION_SOURCES "${library}|${CMAKE_CURRENT_SOURCE_DIR}|${source}")
  endforeach()
endfunction()

# venlox_program_of_version(<target> <version> <like>): the program <like> under <version>: the
# sources that read the version compiled again with it (with the definitions their own folder
# and library give them), linked ahead of the libraries, whose copies are then not taken.
function(venlox_program_of_version target version like)
  get_property(entries GLOBAL PROPERTY VENLOX_VERSION_SOURCES)
  add_library(${target}_version OBJECT)
  foreach(entry ${entries})
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 library)
    list(GET entry 1 folder)
    list(GET entry 2 source)
    get_property(definitions SOURCE ${source} DIRECTORY ${folder} PROPERTY COMPILE_DEFINITIONS)
    list(FILTER definitions EXCLUDE REGEX "^VENLOX_VERSION=")
    get_target_property(library_definitions ${library} COMPILE_DEFINITIONS)
    if(NOT library_definitions)
      set(library_definitions)
    endif()
    set_property(SOURCE ${source} PROPERTY COMPILE_DEFINITIONS ${library_definitions} ${definitions}
                 VENLOX_VERSION="${version}")
    target_sources(${target}_version PRIVATE ${source})
    target_link_libraries(${target}_version PRIVATE ${library})
  endforeach()
  get_target_property(sources ${like} SOURCES)
  get_target_property(libraries ${like} LINK_LIBRARIES)
  add_executable(${target} ${sources} $<TARGET_OBJECTS:${target}_version>)
  # A tree with the test programs builds it for the checks that install it; another tree (the run
  # command's) builds it when it is asked for.
  if(NOT VENLOX_BUILD_TESTS)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  target_link_libraries(${target} PRIVATE ${libraries})
  foreach(property COMPILE_DEFINITIONS LINK_OPTIONS)
    get_target_property(values ${like} ${property})
    if(values)
      set_property(TARGET ${target} PROPERTY ${property} ${values})
    endif()
  endforeach()
endfunction()

set(VENLOX_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})
get_filename_component(VENLOX_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
include(${CMAKE_CURRENT_LIST_DIR}/precompiled_headers.cmake)

# The room client's tests run rooms through the testbed's room server, a process of its own,
# and the engine's room connector is checked against the same server (one source of
# engine_tests). Called once the libraries, the testbed and the engine are declared.
function(venlox_room_server_tests root)
  if(NOT TARGET venlox-testbed-sfu)
    return()
  endif()
  if(TARGET livekit_tests)
    target_link_libraries(livekit_tests PRIVATE venlox_testbed_lib venlox_core)
    target_compile_definitions(livekit_tests PRIVATE VENLOX_SFU_PROGRAM="$<TARGET_FILE:venlox-testbed-sfu>")
    add_dependencies(livekit_tests venlox-testbed-sfu)
    # A publisher in a process of its own, for the tests of media between two processes.
    add_executable(livekit_media_peer ${root}/venlox-livekit/tests/media_peer_main.cpp)
    target_link_libraries(livekit_media_peer PRIVATE venlox_livekit venlox_testbed_lib venlox_core)
    target_include_directories(livekit_media_peer PRIVATE ${root}/venlox-livekit/tests)
    target_compile_definitions(livekit_tests PRIVATE VENLOX_MEDIA_PEER="$<TARGET_FILE:livekit_media_peer>")
    add_dependencies(livekit_tests livekit_media_peer)
  endif()
  if(TARGET engine_tests)
    # (and so are a voice call whose room server goes away, the screen share's and the camera's
    # rooms). The whole program is given the server's path and the room tests' headers: a source
    # with definitions of its own would compile outside the program's units.
    target_compile_definitions(engine_tests PRIVATE VENLOX_SFU_PROGRAM="$<TARGET_FILE:venlox-testbed-sfu>")
    target_include_directories(engine_tests PRIVATE ${root}/venlox-livekit/tests)
    add_dependencies(engine_tests venlox-testbed-sfu)
  endif()
endfunction()

# venlox_without_test_switches(<target>): in a build without VENLOX_TEST_HOOKS, linking the
# program fails when it holds the name of a test switch after all.
function(venlox_without_test_switches target)
  if(NOT VENLOX_TEST_HOOKS)
    add_custom_command(TARGET ${target} POST_BUILD
                       COMMAND ${CMAKE_SOURCE_DIR}/scripts/check_test_switches.sh --absent $<TARGET_FILE:${target}>
                       VERBATIM)
  endif()
endfunction()
