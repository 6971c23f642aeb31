# Precompiled headers. Much of a source file's compile time here goes to parsing the same
# third-party headers again: the standard library and fmt everywhere, nlohmann::json,
# Boost.Asio's coroutine core and GoogleTest in the test programs. They are parsed once per
# set of flags instead: with GCC one header per flavour (libraries and programs, test
# programs) that every target of that flavour reuses; with another compiler (the sanitized
# clang build, which refuses a header built with other flags) one per target of several
# sources. GCC loads a precompiled header whole, which costs about a third of parsing it, so
# a flavour holds only what nearly all of its sources include.
# The headers only come first: every source still includes what it uses, and a build with
# VENLOX_PRECOMPILED_HEADERS=OFF shows a source that does not.
option(VENLOX_PRECOMPILED_HEADERS "Parse the common third-party headers once per set of flags" ON)

# Only headers nearly every source includes anyway: a header a source does not include can
# still change which overload an unqualified call finds (<filesystem> brings std::quoted).
set(VENLOX_PCH_PROGRAM_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <expected> <functional> <map>
  <memory> <mutex> <optional> <span> <string> <string_view> <variant> <vector>
  <fmt/format.h>)
set(VENLOX_PCH_TEST_HEADERS ${VENLOX_PCH_PROGRAM_HEADERS}
  <nlohmann/json.hpp>
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/io_context.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/thread_pool.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/use_future.hpp>
  <gtest/gtest.h> <gmock/gmock.h>)
# A target of its own precompiles only when it makes at least this many compiles (a unit of
# several sources counts once): building the header costs about as much as parsing it in
# three units, so for one unit it is all cost (a keystore unit waited 11 s for a header only it
# then used).
set(VENLOX_PCH_MIN_COMPILES 3)

# The libraries that bring a header set's include paths and definitions (fmt's, GoogleTest's)
# to its owner, as they come to the targets that reuse it. A target without fmt's
# definitions (the primitives link no fmt) would find the shared header unusable.
set(venlox_pch_program_libs fmt::fmt Threads::Threads)
set(venlox_pch_test_libs ${venlox_pch_program_libs} nlohmann_json::nlohmann_json Boost::headers GTest::gtest GTest::gmock)

# What a target's compilation takes from the targets it links: the libraries it names and,
# through them, what they pass on to their users (names of targets only).
function(venlox_usage_closure item out)
  get_property(known GLOBAL PROPERTY VENLOX_USAGE_${item} SET)
  if(known)
    get_property(closure GLOBAL PROPERTY VENLOX_USAGE_${item})
    set(${out} ${closure} PARENT_SCOPE)
    return()
  endif()
  set(closure ${item})
  if(TARGET ${item})
    get_target_property(passed ${item} INTERFACE_LINK_LIBRARIES)
    venlox_usage_of(passed below)
    list(APPEND closure ${below})
    list(REMOVE_DUPLICATES closure)
  endif()
  set_property(GLOBAL PROPERTY VENLOX_USAGE_${item} ${closure})
  set(${out} ${closure} PARENT_SCOPE)
endfunction()

# The usage closure of every plain library name in a list (conditional entries are skipped).
function(venlox_usage_of list_var out)
  set(closure "")
  foreach(item IN LISTS ${list_var})
    if(item AND NOT item MATCHES "^\\$<")
      venlox_usage_closure(${item} below)
      list(APPEND closure ${below})
    endif()
  endforeach()
  set(${out} ${closure} PARENT_SCOPE)
endfunction()

# Whether a target compiles with the definitions the shared header was made with: fmt's
# (the primitives link no fmt) and no _REENTRANT, which the GLib stack's -pthread defines and
# PipeWire's flags name directly; GCC refuses a header made without it. A pkg-config target
# made in another folder is not visible here; its flags are in the cache under its prefix.
function(venlox_pch_compatible target out)
  get_target_property(named ${target} LINK_LIBRARIES)
  venlox_usage_of(named closure)
  set(compatible OFF)
  if(fmt::fmt IN_LIST closure)
    set(compatible ON)
  endif()
  foreach(item IN LISTS closure)
    set(options "")
    if(TARGET ${item})
      get_target_property(options ${item} INTERFACE_COMPILE_OPTIONS)
    elseif(item MATCHES "^PkgConfig::(.+)$")
      set(options ${${CMAKE_MATCH_1}_CFLAGS_OTHER})
    endif()
    if(options AND ("-pthread" IN_LIST options OR "-D_REENTRANT" IN_LIST options))
      set(compatible OFF)
    endif()
  endforeach()
  set(${out} ${compatible} PARENT_SCOPE)
endfunction()

# Test programs are marked by venlox_test; their sources take VENLOX_TEST_COMPILE_OPTIONS.
function(venlox_pch_flavour target out)
  get_target_property(is_test ${target} VENLOX_TEST_PROGRAM)
  if(is_test)
    set(${out} test PARENT_SCOPE)
  else()
    set(${out} program PARENT_SCOPE)
  endif()
endfunction()

function(venlox_pch_headers flavour out)
  string(TOUPPER ${flavour} upper)
  set(headers "")
  foreach(header IN LISTS VENLOX_PCH_${upper}_HEADERS)
    list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
  endforeach()
  set(${out} ${headers} PARENT_SCOPE)
endfunction()

function(venlox_cxx_source_count target out)
  get_target_property(sources ${target} SOURCES)
  set(count 0)
  foreach(src IN LISTS sources)
    if(src MATCHES "\\.(cpp|cc|cxx)$")
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  set(${out} ${count} PARENT_SCOPE)
endfunction()

# How many compiles a target's C++ sources make: a unity-built target compiles its sources in
# units of its batch size, apart from those kept out of the units.
function(venlox_cxx_compile_count target out)
  get_target_property(unity ${target} UNITY_BUILD)
  if(NOT unity)
    venlox_cxx_source_count(${target} count)
    set(${out} ${count} PARENT_SCOPE)
    return()
  endif()
  get_target_property(batch ${target} UNITY_BUILD_BATCH_SIZE)
  get_target_property(folder ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  set(in_units 0)
  set(alone 0)
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    get_source_file_property(skip ${src} DIRECTORY ${folder} SKIP_UNITY_BUILD_INCLUSION)
    if(skip)
      math(EXPR alone "${alone} + 1")
    else()
      math(EXPR in_units "${in_units} + 1")
    endif()
  endforeach()
  if(NOT batch OR batch LESS 1)
    set(units 1)
  else()
    math(EXPR units "(${in_units} + ${batch} - 1) / ${batch}")
  endif()
  math(EXPR count "${units} + ${alone}")
  set(${out} ${count} PARENT_SCOPE)
endfunction()

# The owner of one shared header: built with exactly the flags of the targets that reuse it.
function(venlox_pch_owner flavour out)
  set(owner venlox_pch_${flavour})
  if(NOT TARGET ${owner})
    # Written only when its text differs: a file rewritten at every configure would rebuild the
    # shared header, and everything compiled with it, after each CMake run.
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/venlox_pch/${flavour}.cpp CONTENT "// Only here to carry the shared header.\n")
    add_library(${owner} OBJECT ${CMAKE_BINARY_DIR}/venlox_pch/${flavour}.cpp)
    target_link_libraries(${owner} PRIVATE ${venlox_pch_${flavour}_libs})
    if(flavour STREQUAL "test")
      target_compile_options(${owner} PRIVATE ${VENLOX_TEST_COMPILE_OPTIONS})
    endif()
    venlox_pch_headers(${flavour} headers)
    target_precompile_headers(${owner} PRIVATE ${headers})
  endif()
  set(${out} ${owner} PARENT_SCOPE)
endfunction()

# Targets of a directory and those below it.
function(venlox_targets_below dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    venlox_targets_below(${sub} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# venlox_precompile_headers(): called once every target is declared. Targets left out of
# the default build (the fixtures that must fail to compile) keep exactly their own includes.
function(venlox_precompile_headers)
  if(NOT VENLOX_PRECOMPILED_HEADERS)
    return()
  endif()
  venlox_targets_below(${CMAKE_SOURCE_DIR} targets)
  set(shared OFF)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(shared ON)
  endif()
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$" OR target MATCHES "^venlox_pch_")
      continue()
    endif()
    get_target_property(exclude ${target} EXCLUDE_FROM_ALL)
    if(exclude)
      continue()
    endif()
    venlox_cxx_source_count(${target} count)
    if(count EQUAL 0)
      continue()
    endif()
    venlox_pch_flavour(${target} flavour)
    set(compatible OFF)
    if(shared)
      venlox_pch_compatible(${target} compatible)
    endif()
    if(compatible)
      venlox_pch_owner(${flavour} owner)
      target_precompile_headers(${target} REUSE_FROM ${owner})
      continue()
    endif()
    venlox_cxx_compile_count(${target} compiles)
    if(compiles GREATER_EQUAL VENLOX_PCH_MIN_COMPILES)
      venlox_pch_headers(${flavour} headers)
      target_precompile_headers(${target} PRIVATE ${headers})
      if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        # A header stamped with its build time never matches the compiler cache's entry.
        target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-Xclang -fno-pch-timestamp>")
      endif()
    endif()
  endforeach()
endfunction()
