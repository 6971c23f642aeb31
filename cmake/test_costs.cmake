# The long tests, with the seconds a run of the whole suite took for each. ctest, running
# tests in parallel, starts the costliest first when it knows the costs, so that a run does
# not end on one long test while the other cores idle; it learns them from each run
# (Testing/Temporary/CTestCostData.txt). A fresh build tree has no such file and starts from
# these figures instead: only their order matters, and ctest replaces them with its own
# measurements after the first run. A test that grows long belongs here.
set(venlox_test_costs
  ui_web_browser 400
  sanitized.grovekit.GroupSimulation 380
  tools_invoke_channel_exchange 380
  engine.SearchRebuildCrashTest 315
  tools_invoke_dm_reading 290
  engine.EpochInterleaving 200
  tools_invoke_reading 260
  tools_invoke_outbox 175
  ui_web_unit 170
  tools_invoke_pin 150
  tools_invoke_realtime 150
  ui_web_contracts_reject_wrong_calls 120
  commands_undeclared_key_fails_to_compile 115
  tools_invoke_edit_delete 115
  tools_invoke_flush_discard 95
  tools_invoke_invites 90
  grovekit_message_fuzz 90
  tools_invoke_reactions_search 70
  window_shell 70
  engine.CommitReplay 65
  tools_invoke_enrollment 60
  # The call checks run one after another on a small machine (one "media" slot for every two
  # cores): ranked among the first, so that they do not make the run's tail.
  tools_invoke_camera 400
  tools_invoke_share_audio 400
  tools_invoke_screenshare 390
  tools_invoke_voice 390
  tools_invoke_voice_controls 380
  tools_invoke_voice_devices 380
  window_video_call 400
)

set(venlox_cost_file ${CMAKE_BINARY_DIR}/Testing/Temporary/CTestCostData.txt)
if(NOT EXISTS ${venlox_cost_file})
  set(text "")
  list(LENGTH venlox_test_costs count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET venlox_test_costs ${i} name)
    list(GET venlox_test_costs ${j} seconds)
    # <test> <runs measured> <seconds>
    string(APPEND text "${name} 1 ${seconds}\n")
  endforeach()
  file(WRITE ${venlox_cost_file} "${text}")
endif()
