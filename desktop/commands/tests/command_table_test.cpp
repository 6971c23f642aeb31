/*
 * Pins down the command table that the dispatcher works from. One test compares the whole table
 * with a written list of names and a written set of synchronous commands, and also checks
 * spelling, order and duplicates. The others try exact lookups through find_command, the naming of
 * payload keys, and the declared parameters of a few commands. They read the table and run no
 * command body, so they need no shell or application state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/commands/command_table.hpp"

using namespace venlox::commands;

namespace {

// Extraction with >> skips spaces, line breaks and indentation, so the layout of the list does not
// matter. Repeated words collapse in the set: "lock unlock lock" gives two names. The set also
// iterates in sorted order, which the comparison in the first test depends on.
std::set<std::string> names_in(std::string_view words) {
  std::set<std::string> out;
  std::istringstream in{std::string(words)};
  for (std::string word; in >> word;) out.insert(word);
  return out;
}

// The whole vocabulary the interface may call, in byte order. The dispatcher serves these
// names and no other: a name missing here is a call the page cannot make, an extra one is a
// door nobody asked for.
const std::string_view kCommandNames = R"(
      accept_dm_request accept_group_invite add_bot_host add_reaction app_handles_paste approve_bot_app
      approve_device_enrollment approve_device_link approve_history_transfer approve_join_request
      audit_peer_account_key await_device_link await_device_offer await_enrollment_approval block_user
      cancel_call cancel_device_link cancel_device_offer cancel_history_transfer cancel_screen_share_picker
      catch_up_all_mls_groups check_client_policy check_for_update choose_server claim_device_link
      clear_update_required connect_rooms create_bot create_channel create_channel_category create_device_link
      create_device_offer create_dm_channel create_group create_group_invite_link decline_group_invite
      decline_history_transfer delete_account delete_bot delete_channel delete_channel_category delete_group
      delete_message delete_vault_message detect_managed_install detect_read_only_location
      discard_staged_attachment discard_unsent_message discard_unsent_vault_message discord_bridge_apply
      discord_bridge_available discord_bridge_begin discord_bridge_preview discord_bridge_reset
      discord_bridge_status discord_bridge_unlink discord_claim_begin discord_claim_cancel discord_claim_wait
      discord_claim_withdraw discord_claims dismiss_key_change dismiss_keystore_fallback download_file download_media ds_status edit_message
      edit_vault_message enumerate_screen_sources export_archive fetch_export_attachments fetch_link_preview
      finalize_device_enrollment flush_outbox get_bot get_bot_app get_client_policy_status
      get_conversation_receipts get_device_id get_diagnostics get_dm_channel get_emoji_url
      get_group_join_requests get_group_members get_keystore_backend get_last_join_timings get_latest_release_notes
      get_link_previews_enabled get_local_video_poster get_media_permission_status get_media_url
      get_message_retention get_my_join_request get_overlay_mode get_overlay_status get_pending_invites get_preferences
      get_public_file_url get_reactions get_reactions_for_messages get_relay_serving_status get_safety_number
      get_saved_start get_server get_session get_terminal_enabled get_unlock_state get_unread_counts get_user_profile
      get_user_profiles get_vault_messages get_voice_gate_state hide_window import_apply
      import_channel_history import_preview ingest_channel_envelopes ingest_dm_envelopes initialize_identity
      install_verified_update is_current_device_registered is_current_device_revoked join_server
      join_voice_channel leave_dm_channel leave_group leave_voice_channel list_audio_devices
      list_blocked_users list_dm_channels list_dm_requests list_group_aliases list_group_apps list_group_bots
      list_group_commands list_group_emoji list_group_invite_links list_group_invites
      list_history_transfer_sources list_history_transfers list_key_change_notices list_known_accounts
      list_muted_channels list_my_aliases list_peer_verifications list_pending_enrollment_requests
      list_pending_history_transfer_requests list_pinned_messages list_saved_messages list_security_events
      list_thread_summaries list_usable_emoji list_user_devices list_user_groups
      list_user_groups_with_channels list_video_devices list_voice_participants list_voice_room_counts lock
      logout mark_conversation_read mark_messages_read mark_update_required move_channel move_channel_category
      new_message_id open_privacy_settings parse_join_link peek_client_policy peek_last_account pick_open_paths pick_save_path
      pin_message play_sfx play_test_tone poll_mls_welcomes prepare_voice_connection preview_bot_pairing
      preview_group_invite_link process_pending_commits publish_typing publish_voice_presence
      read_channel_messages read_clipboard_files read_clipboard_image read_clipboard_text read_dm_messages
      read_last_messages read_messages_after read_messages_around read_thread_messages rebuild_search_index
      record_and_play_back recover_with_secret_key redeem_group_invite_link refresh_read_cursors
      refresh_verifications reject_device_enrollment reject_join_request release_voice_ptt remove_group_emoji
      remove_member_from_group remove_reaction rename_channel_category report_push_activity report_user
      report_user_activity request_email_change_otp request_group_access request_history_transfer request_otp
      reset_group_alias reset_identity_and_recover resolve_message_permalink retry_message retry_vault_message
      revoke_bot_host revoke_device revoke_group_invite revoke_group_invite_link revoke_media_permissions
      run_history_transfer save_diagnostics save_local_video_poster save_media_to_path save_preferences
      screenshare_ws_url search_group_by_slug search_messages search_user_by_username self_audit_account_key
      send_command_request send_group_invite send_message send_vault_message set_auto_lock_timeout
      set_camera_max_height set_channel_muted set_contact_verified set_group_alias set_link_previews_enabled
      set_member_role set_message_retention set_mic_test_monitor set_overlay_mode set_pin set_presence_active
      set_relay_serving set_remote_user_volume set_revoke_media_on_exit set_screen_share_max_height
      set_terminal_enabled set_vault_message_pinned set_video_wants set_voice_audio_processing
      set_voice_input_device set_voice_input_mode set_voice_output_device set_voice_ptt_held stage_attachment
      start_call start_camera start_camera_preview start_device_enrollment start_mic_test start_ring
      start_ringback start_screen_share stop_camera stop_camera_preview stop_mic_test stop_ring stop_ringback
      stop_screen_share stop_test_playback subscribe_camera_events subscribe_realtime
      subscribe_screen_share_events subscribe_voice_events subscribe_voice_test_events take_join_link
      terminal_ack terminal_close terminal_open terminal_resize terminal_write toggle_saved_message
      toggle_voice_deafen toggle_voice_mute tray_set_close_to_tray tray_set_enabled tray_set_labels
      tray_set_unread tray_set_voice_state unblock_user unlock unpin_message unsave_message update_channel
      update_group update_user_profile upload_group_emoji upload_public_file use_venlox_cloud
      verify_email_change verify_otp verify_own_build wipe_local_data write_clipboard_text
)";

}  // namespace

// Adding a command means adding its name to kCommandNames and raising the expected count. A
// synchronous one also has to join expected_sync, and then the number in this test's name changes
// too. One pass over the table collects the names in three containers, and the comparisons follow
// after the loop.
TEST(CommandTable, HoldsExactlyTheInterfacesCommandsWithTheNineteenSynchronousOnes) {
  // Each of these names also has to appear in kCommandNames, since this set covers just the mode.
  // The order in this literal has no effect.
  const std::set<std::string> expected_sync = {
      "detect_managed_install", "detect_read_only_location", "discard_staged_attachment", "get_diagnostics",
      "get_media_permission_status", "hide_window", "open_privacy_settings", "play_sfx",
      "set_revoke_media_on_exit", "start_ring", "start_ringback", "stop_ring", "stop_ringback", "take_join_link",
      "tray_set_close_to_tray", "tray_set_enabled", "tray_set_labels", "tray_set_unread", "tray_set_voice_state"};
  // The set drops repeats and sorts, while in_order below keeps the table exactly as it is listed.
  // Both are needed, because duplicates and wrong order cannot be seen in the set.
  std::set<std::string> names, sync;
  std::vector<std::string> in_order;
  for (const auto& e : command_table()) {
    names.emplace(e.name);
    in_order.emplace_back(e.name);
    if (e.mode == CommandMode::Sync) sync.emplace(e.name);
    // Every name is lower-case snake_case of 4 to 38 bytes.
    EXPECT_GE(e.name.size(), 4u) << e.name;
    // The limits fit the list exactly: "lock" has 4 bytes and
    // "list_pending_history_transfer_requests" has 38. A shorter or longer command name needs a
    // new limit here.
    EXPECT_LE(e.name.size(), 38u) << e.name;
    // npos means that no character outside the allowed set was found. An empty name would give
    // npos as well, but the length check above already catches it.
    EXPECT_EQ(e.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string_view::npos) << e.name;
    // A body, when present, matches the mode.
    if (e.mode == CommandMode::Sync) { EXPECT_EQ(e.async_body, nullptr) << e.name; }
    else EXPECT_EQ(e.sync_body, nullptr) << e.name;
  }
  const std::set<std::string> expected = names_in(kCommandNames);
  // Guards the written list itself. If a word is repeated by mistake, the set ends up one short,
  // for example 308, and the test stops here before the comparisons can mislead.
  ASSERT_EQ(expected.size(), 309u);
  std::vector<std::string> missing, extra;
  // set_difference needs both inputs sorted, which std::set provides. With {lock, unlock} expected
  // and {lock, zoom} in the table, missing becomes {unlock} and extra becomes {zoom}. Collecting
  // them lets one failed run print all the differences at once.
  std::ranges::set_difference(expected, names, std::back_inserter(missing));
  std::ranges::set_difference(names, expected, std::back_inserter(extra));
  EXPECT_TRUE(missing.empty()) << "missing: " << testing::PrintToString(missing);
  EXPECT_TRUE(extra.empty()) << "not the interface's: " << testing::PrintToString(extra);
  // A table of 310 entries in which one name occurs twice gives 310 against 309 here, although
  // both differences above would be empty.
  EXPECT_EQ(in_order.size(), names.size()) << "a name is listed twice";
  // Underscore is 0x5F and sorts before the lower-case letters, so "dismiss_key_change" comes
  // before "dismiss_keystore_fallback". Equal neighbours count as sorted, which is why duplicates
  // have a check of their own.
  EXPECT_TRUE(std::ranges::is_sorted(in_order)) << "the table is kept in byte order";
  // Comparing whole sets catches both a command that became synchronous and one that stopped being
  // so.
  EXPECT_EQ(sync, expected_sync);
}

// Lookup must not fold case, trim spaces or accept a prefix, since each of these would let a name
// outside the list reach a command.
TEST(CommandTable, MatchesWholeNamesExactly) {
  struct Case {
    std::string_view name;
    bool found;
  };
  // The misses lie close to a real name, such as one letter short or one space too many. The hits
  // include the shortest and the longest name. The empty string sorts before the first entry and
  // "zzzz" after the last, so both ends of the ordered table are tried, and
  // "dismiss_call_on_my_devices" is well formed but not listed.
  const Case cases[] = {
      {"send_message", true},
      {"Send_message", false},
      {"send_message ", false},
      {" send_message", false},
      {"send_messag", false},
      {"lock", true},
      {"list_pending_history_transfer_requests", true},
      {"dismiss_call_on_my_devices", false},
      {"", false},
      {"zzzz", false},
  };
  for (const auto& c : cases) {
    const CommandEntry* e = find_command(c.name);
    EXPECT_EQ(e != nullptr, c.found) << "'" << c.name << "'";
    // Checks that the hit is the requested entry and not a neighbour. The condition keeps a failed
    // lookup from being dereferenced, because EXPECT lets the test go on.
    if (e) { EXPECT_EQ(e->name, c.name); }
  }
}

TEST(CommandTable, PayloadKeysAreCamelCaseAndNeverNameManagedValues) {
  for (const auto& e : command_table()) {
    for (const auto& p : e.params) {
      // Managed values, headers and raw bodies are not keys of the payload, so the naming rule
      // does not apply to them.
      if (p.sort != ParamSort::Payload) continue;
      // Looking for an underscore is enough to catch a snake_case key: "message_id" fails and
      // "messageId" passes.
      EXPECT_EQ(p.name.find('_'), std::string_view::npos) << e.name << " " << p.name;
      // These three names are kept out of the payload, so a page cannot send a key that looks like
      // a managed value.
      EXPECT_TRUE(p.name != "state" && p.name != "scope" && p.name != "pending") << e.name;
    }
  }
}

// Positions are part of what is checked: a parameter inserted at the front of send_message would
// move "attachments" from index 7 to 8 and fail here.
TEST(CommandTable, SpotChecksOfDeclaredParameters) {
  const CommandEntry* send = find_command("send_message");
  ASSERT_NE(send, nullptr);
  // This is an ASSERT because the lines below index up to 10, which is valid only if there are 11
  // parameters.
  ASSERT_EQ(send->params.size(), 11u);
  EXPECT_EQ(send->params[0].name, "conversationId");
  EXPECT_EQ(send->params[7].name, "attachments");
  EXPECT_EQ(send->params[7].kind, ArgKind::RecordList);
  EXPECT_TRUE(send->params[7].optional);
  // The last two parameters are managed values, so here the managed kind is compared and not a
  // payload name.
  EXPECT_EQ(send->params[9].managed, ManagedKind::PathScope);
  EXPECT_EQ(send->params[10].managed, ManagedKind::AppState);

  const CommandEntry* terminal = find_command("terminal_open");
  ASSERT_NE(terminal, nullptr);
  EXPECT_EQ(terminal->params[0].kind, ArgKind::U16);
  EXPECT_EQ(terminal->params[2].kind, ArgKind::EventChannel);

  const CommandEntry* write = find_command("terminal_write");
  ASSERT_NE(write, nullptr);
  // Neither of these two parameters is of the Payload sort, so the key naming test above skips
  // them and their sorts are checked here.
  EXPECT_EQ(write->params[0].sort, ParamSort::Header);
  EXPECT_EQ(write->params[1].sort, ParamSort::RawBody);
}
