# The long tests, with the seconds each took in a run of the whole suite on two cores
# (four jobs). ctest, running tests in parallel, starts the costliest first when it knows the
# costs, so that a run does not end on one long test while the other cores idle; it learns
# them from each run (Testing/Temporary/CTestCostData.txt). A fresh build tree has no such
# file and starts from these figures instead: only their order matters, and ctest replaces
# them with its own measurements after the first run. A test that grows long belongs here.
set(venlox_test_costs
  # The browser checks take two of ctest's jobs (PROCESSORS 2): ranked first, they start while
  # the jobs are all free. Ranked by their time alone, they waited for two free jobs until
  # every other test had ended, and then ran alone for two minutes.
  ui_web_browser 400
  window_history_copy 90
  run_command 144
  tools_invoke_realtime 60
  tools_invoke_outbox 117
  peer_ns.PeerServing 83
  relay_ns.Extend 60
  tools_invoke_channel_exchange 53
  ui_web_unit 48
  tools_invoke_send_outage 46
  tools_invoke_sound 42
  tools_invoke_vault 41
  tools_invoke_attachments 40
  tools_invoke_discord_bridge 40
  relay.HttpTrickleLongDownload 40
  window_languages 39
  tools_session_end 36
  relay.ServerDrain 35
  engine.EpochInterleaving 34
  tools_invoke_bot_apps 32
  tools_invoke_call_follows 32
  tools_invoke_history_transfer 31
  relay_ns.Kill 30
  relay.HttpTrickleStalledBody 30
  window_first_window 29
  tools_invoke_group_moves_on 28
  window_terminal 28
  window_bots 27
  window_discord 27
  window_run_discord 27
  tools_invoke_first_device 26
  engine.SearchRebuildCrashTest 26
  sanitized.grovekit.GroupSimulation 25
  livekit.RoomThroughSfu 25
  window_first_use 25
  core.SendRequestTest 24
  overlay_ns.Runner 24
  window_export 23
  tools_invoke_dm_reading 22
  window_import 21
  window_device_name 21
  tools_invoke_crash_recovery 21
  sfu.sfu_rooms 20
  relay.StreamOpening 20
  window_call_follow 20
  window_members_marks 19
  window_run_trust 19
  window_shell 18
  window_call_chat 17
  window_run_relays 17
  window_key_store 17
  tools_invoke_envelope_rewrite 17
  engine.VoiceJoinWithService 16
  core.Schema 16
  window_voice_settings 16
  engine.IngestTest 15
  relay.ParkService 15
  window_dates_links_languages 15
  window_emoji 15
  window_terminal_reach 15
  window_poster 15
  tools_invoke_reactions_search 15
  tools_invoke_discord_claim 15
  engine.IngestPassTest 15
  tools_invoke_import_history 14
  import.TelegramExport 13
  window_sound 13
  grovekit_message_fuzz 13
  tools_invoke_verification_sync 13
  tools_invoke_bothost 13
  tools_invoke_bots 12
  window_log_marks 12
  engine.link_preview_fetch 12
  engine.history_copy_crash 11
  window_security_rows 11
  tools_invoke_invites 11
  window_network_privacy 11
  tools_invoke_import_slack_files 11
  window_update 11
  tools_invoke_edit_delete 10
  tools_invoke_reading 10
  window_relay_serving 10
  engine.VoiceHostChoice 10
  relay.HttpTrickleOverallLimit 10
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
