# The long tests, with the seconds each took in a run of the whole suite (15 cores, 30 jobs).
# ctest, running tests in parallel, starts the costliest first when it knows the costs, so
# that a run does not end on one long test while the other cores idle; it learns them from
# each run (Testing/Temporary/CTestCostData.txt). A fresh build tree has no such file and
# starts from these figures instead: only their order matters, and ctest replaces them with
# its own measurements after the first run. A test that grows long belongs here.
set(venlox_test_costs
  window_history_copy 150
  tools_invoke_realtime 125
  tools_invoke_bot_pairing 124
  peer_ns.PeerServing 117
  overlay_ns.Runner 104
  run_command 100
  ui_web_browser 91
  relay_ns.Extend 90
  tools_invoke_outbox 89
  tools_invoke_flush_discard 71
  engine.EpochInterleaving 59
  tools_invoke_send_outage 46
  sanitized.grovekit.GroupSimulation 46
  tools_invoke_dm_reading 43
  engine.SearchRebuildCrashTest 42
  tools_invoke_discord_bridge 40
  tools_invoke_attachments 40
  relay.HttpTrickleLongDownload 40
  tools_invoke_sound 39
  ui_web_unit 38
  tools_invoke_channel_exchange 37
  tools_invoke_vault 37
  window_languages 36
  relay.ServerDrain 35
  tools_session_end 35
  tools_invoke_call_follows 35
  relay_ns.Kill 30
  tools_invoke_bot_apps 30
  relay.HttpTrickleStalledBody 30
  window_terminal 28
  livekit.RoomThroughSfu 28
  window_run_discord 26
  window_discord 26
  core.SendRequestTest 24
  tools_invoke_crash_recovery 22
  tools_invoke_history_transfer 20
  window_bots 20
  window_first_use 20
  relay.StreamOpening 20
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
