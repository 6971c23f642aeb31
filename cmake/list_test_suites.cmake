# Writes the ctest entries of one GoogleTest program, one per suite.
# Inputs: EXE (the program), PREFIX (ctest name prefix), PROPERTIES (a file setting
# suite_properties, the text after PROPERTIES, and, for suites that run in a network namespace,
# netns_prefix and netns_launcher), OUT (the file written).
include(${PROPERTIES})
execute_process(COMMAND ${EXE} --gtest_list_tests OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${rc})")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  # A suite line starts in column 0 and ends with '.', before an optional "# TypeParam" note.
  # A disabled suite is one a test starts in a process of its own; it gets no entry.
  if(line MATCHES "^DISABLED_")
    continue()
  endif()
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    list(APPEND suites "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT suites)
  message(FATAL_ERROR "${EXE} lists no test suites")
endif()
set(text "")
foreach(suite IN LISTS suites)
  if(DEFINED netns_prefix AND suite MATCHES "^Netns(.+)$")
    # The prefix says the namespace; the entry names the suite without the launcher's marker.
    set(name "${netns_prefix}.${CMAKE_MATCH_1}")
    string(APPEND text "add_test([==[${name}]==] [==[${netns_launcher}]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==] --gtest_brief=1)\n")
  else()
    set(name "${PREFIX}.${suite}")
    string(APPEND text "add_test([==[${name}]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==] --gtest_brief=1)\n")
  endif()
  string(APPEND text "set_tests_properties([==[${name}]==] PROPERTIES${suite_properties})\n")
endforeach()
file(WRITE "${OUT}.tmp" "${text}")
file(RENAME "${OUT}.tmp" "${OUT}")
