#include "venlox/commands/command_table.hpp"

#include <algorithm>

#include "venlox/commands/dialog_options.hpp"
#include "venlox/commands/shell_commands.hpp"
#include "venlox/core/ds/message_cursor.hpp"

namespace venlox::commands {

namespace {

// ---- parameter builders ----

constexpr Param payload(std::string_view key, ArgKind kind, bool optional, RecordReader reader = nullptr) {
  return Param{.sort = ParamSort::Payload, .name = key, .kind = kind, .optional = optional, .record_reader = reader};
}
constexpr Param text(std::string_view k) { return payload(k, ArgKind::Text, false); }
constexpr Param optional_text(std::string_view k) { return payload(k, ArgKind::Text, true); }
constexpr Param boolean(std::string_view k) { return payload(k, ArgKind::Bool, false); }
constexpr Param optional_boolean(std::string_view k) { return payload(k, ArgKind::Bool, true); }
constexpr Param integer(std::string_view k) { return payload(k, ArgKind::Integer, false); }
constexpr Param optional_integer(std::string_view k) { return payload(k, ArgKind::Integer, true); }
constexpr Param u32(std::string_view k) { return payload(k, ArgKind::U32, false); }
constexpr Param optional_u32(std::string_view k) { return payload(k, ArgKind::U32, true); }
constexpr Param u16(std::string_view k) { return payload(k, ArgKind::U16, false); }
constexpr Param u64(std::string_view k) { return payload(k, ArgKind::U64, false); }
constexpr Param text_list(std::string_view k) { return payload(k, ArgKind::TextList, false); }
constexpr Param optional_text_list(std::string_view k) { return payload(k, ArgKind::TextList, true); }
constexpr Param byte_list(std::string_view k) { return payload(k, ArgKind::ByteList, false); }
constexpr Param number(std::string_view k) { return payload(k, ArgKind::Number, false); }
constexpr Param record(std::string_view k, RecordReader r = nullptr) { return payload(k, ArgKind::Record, false, r); }
constexpr Param optional_record(std::string_view k, RecordReader r = nullptr) {
  return payload(k, ArgKind::Record, true, r);
}
constexpr Param record_list(std::string_view k) { return payload(k, ArgKind::RecordList, false); }
constexpr Param optional_record_list(std::string_view k) { return payload(k, ArgKind::RecordList, true); }
constexpr Param event_channel(std::string_view k) { return payload(k, ArgKind::EventChannel, false); }
constexpr Param managed(ManagedKind kind) {
  return Param{.sort = ParamSort::Managed, .name = {}, .managed = kind};
}
constexpr Param raw_body(std::string_view failure) { return Param{.sort = ParamSort::RawBody, .failure = failure}; }
constexpr Param header(std::string_view name, std::string_view failure) {
  return Param{.sort = ParamSort::Header, .name = name, .failure = failure};
}

std::string read_message_cursor_reason(const api::JsonValue& value) {
  auto cursor = core::read_message_cursor(value);
  return cursor ? std::string() : cursor.error().message;
}

// ---- the table, sorted by name ----

constexpr Param k_accept_dm_request[] = {text("dmChannelId"), text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_accept_group_invite[] = {text("inviteId"), text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_add_bot_host[] = {text("botUserId"), text("code"), managed(ManagedKind::AppState)};
constexpr Param k_add_reaction[] = {text("messageId"), text("userId"), text("emoji"), managed(ManagedKind::AppState)};
constexpr Param k_approve_bot_app[] = {record("input"), managed(ManagedKind::AppState)};
constexpr Param k_approve_device_enrollment[] = {text("requestId"), text("verificationCode"), managed(ManagedKind::AppState)};
constexpr Param k_approve_device_link[] = {text("userId"), text("linkId"), managed(ManagedKind::AppState)};
constexpr Param k_approve_history_transfer[] = {text("transferId"), optional_text("pin"), managed(ManagedKind::AppState)};
constexpr Param k_approve_join_request[] = {text("requestId"), text("approverId"), managed(ManagedKind::AppState)};
constexpr Param k_audit_peer_account_key[] = {text("peerUserId"), managed(ManagedKind::AppState)};
constexpr Param k_await_device_link[] = {text("userId"), text("linkId"), text("since"), managed(ManagedKind::AppState)};
constexpr Param k_await_device_offer[] = {text("linkId"), managed(ManagedKind::AppState)};
constexpr Param k_await_enrollment_approval[] = {text("requestId"), managed(ManagedKind::AppState)};
constexpr Param k_block_user[] = {text("blockerId"), text("blockedId"), managed(ManagedKind::AppState)};
constexpr Param k_cancel_call[] = {text("otherUserId"), text("callId"), managed(ManagedKind::AppState)};
constexpr Param k_cancel_device_link[] = {text("linkId"), managed(ManagedKind::AppState)};
constexpr Param k_cancel_device_offer[] = {managed(ManagedKind::AppState)};
constexpr Param k_cancel_history_transfer[] = {text("transferId"), managed(ManagedKind::AppState)};
constexpr Param k_cancel_screen_share_picker[] = {managed(ManagedKind::AppState)};
constexpr Param k_catch_up_all_mls_groups[] = {text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_check_client_policy[] = {optional_boolean("force"), managed(ManagedKind::AppState)};
constexpr Param k_check_for_update[] = {managed(ManagedKind::PendingUpdate), managed(ManagedKind::AppState)};
constexpr Param k_choose_server[] = {text("url"), optional_text("certSha256"), managed(ManagedKind::AppState)};
constexpr Param k_claim_device_link[] = {text("payload"), optional_text("deviceName"), managed(ManagedKind::AppState)};
constexpr Param k_clear_update_required[] = {managed(ManagedKind::AppState)};
constexpr Param k_connect_rooms[] = {text_list("roomIds"), text("userId"), text("username"), managed(ManagedKind::AppState)};
constexpr Param k_create_bot[] = {record("input"), managed(ManagedKind::AppState)};
constexpr Param k_create_channel[] = {text("groupId"), text("name"), optional_text("description"), optional_text("channelType"), text("creatorId"), optional_text("categoryId"), managed(ManagedKind::AppState)};
constexpr Param k_create_channel_category[] = {text("groupId"), text("name"), text("requesterId"), managed(ManagedKind::AppState)};
constexpr Param k_create_device_link[] = {text("userId"), text("pin"), managed(ManagedKind::AppState)};
constexpr Param k_create_device_offer[] = {optional_text("deviceName"), managed(ManagedKind::AppState)};
constexpr Param k_create_dm_channel[] = {text("creatorId"), text_list("memberIds"), managed(ManagedKind::AppState)};
constexpr Param k_create_group[] = {text("name"), optional_text("description"), text("ownerId"), optional_boolean("createDefaultTextChannel"), optional_boolean("createDefaultVoiceChannel"), managed(ManagedKind::AppState)};
constexpr Param k_create_group_invite_link[] = {text("groupId"), text("creatorId"), optional_integer("expiresInHours"), optional_integer("maxUses"), managed(ManagedKind::AppState)};
constexpr Param k_decline_group_invite[] = {text("inviteId"), text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_decline_history_transfer[] = {text("transferId"), managed(ManagedKind::AppState)};
constexpr Param k_delete_account[] = {text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_delete_bot[] = {text("botUserId"), managed(ManagedKind::AppState)};
constexpr Param k_delete_channel[] = {text("channelId"), text("requesterId"), managed(ManagedKind::AppState)};
constexpr Param k_delete_channel_category[] = {text("groupId"), text("categoryId"), text("requesterId"), managed(ManagedKind::AppState)};
constexpr Param k_delete_group[] = {text("groupId"), text("requesterId"), managed(ManagedKind::AppState)};
constexpr Param k_delete_message[] = {text("messageId"), text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_delete_vault_message[] = {text("id"), text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_discard_staged_attachment[] = {text("stagedId"), managed(ManagedKind::AppState)};
constexpr Param k_discard_unsent_message[] = {text("messageId"), managed(ManagedKind::AppState)};
constexpr Param k_discard_unsent_vault_message[] = {text("id"), managed(ManagedKind::AppState)};
constexpr Param k_discord_bridge_apply[] = {text("groupId"), record("input"), managed(ManagedKind::AppState)};
constexpr Param k_discord_bridge_available[] = {managed(ManagedKind::AppState)};
constexpr Param k_discord_bridge_begin[] = {text("groupId"), text("channelId"), managed(ManagedKind::AppState)};
constexpr Param k_discord_bridge_preview[] = {text("groupId"), managed(ManagedKind::AppState)};
constexpr Param k_discord_bridge_reset[] = {text("groupId"), managed(ManagedKind::AppState)};
constexpr Param k_discord_bridge_status[] = {text("groupId"), managed(ManagedKind::AppState)};
constexpr Param k_discord_bridge_unlink[] = {text("groupId"), managed(ManagedKind::AppState)};
constexpr Param k_discord_claim_begin[] = {text("groupId"), text("conversationId"), managed(ManagedKind::AppState)};
constexpr Param k_discord_claim_cancel[] = {text("nonce")};
constexpr Param k_discord_claim_wait[] = {text("nonce"), managed(ManagedKind::AppState)};
constexpr Param k_discord_claim_withdraw[] = {text("groupId"), text("conversationId"), text("claimId"), managed(ManagedKind::AppState)};
constexpr Param k_discord_claims[] = {text("groupId"), managed(ManagedKind::AppState)};
constexpr Param k_download_file[] = {text("key"), managed(ManagedKind::AppState)};
constexpr Param k_download_media[] = {text("r2Key"), text("contentHash"), text("sha256"), record("keyScope"), managed(ManagedKind::AppState)};
constexpr Param k_ds_status[] = {managed(ManagedKind::AppState)};
constexpr Param k_edit_message[] = {text("conversationId"), text("messageId"), text("userId"), text("newContent"), optional_record("linkPreview"), managed(ManagedKind::AppState)};
constexpr Param k_edit_vault_message[] = {text("id"), text("newContent"), text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_enumerate_screen_sources[] = {managed(ManagedKind::AppState)};
constexpr Param k_export_archive[] = {text("path"), optional_text("conversationId"), managed(ManagedKind::PathScope), managed(ManagedKind::AppState)};
constexpr Param k_fetch_export_attachments[] = {text("filesDir"), record_list("attachments"), managed(ManagedKind::PathScope), managed(ManagedKind::AppState)};
constexpr Param k_fetch_link_preview[] = {text("url"), managed(ManagedKind::AppState)};
constexpr Param k_finalize_device_enrollment[] = {text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_flush_outbox[] = {managed(ManagedKind::AppState)};
constexpr Param k_get_bot[] = {text("botUserId"), managed(ManagedKind::AppState)};
constexpr Param k_get_bot_app[] = {text("groupId"), text("botUserId"), managed(ManagedKind::AppState)};
constexpr Param k_get_client_policy_status[] = {managed(ManagedKind::AppState)};
constexpr Param k_get_conversation_receipts[] = {text("conversationId"), managed(ManagedKind::AppState)};
constexpr Param k_get_device_id[] = {managed(ManagedKind::AppState)};
constexpr Param k_get_dm_channel[] = {text("dmChannelId"), managed(ManagedKind::AppState)};
constexpr Param k_get_emoji_url[] = {text("contentHash"), managed(ManagedKind::AppState)};
constexpr Param k_get_group_join_requests[] = {text("groupId"), text("requesterId"), managed(ManagedKind::AppState)};
constexpr Param k_get_group_members[] = {text("groupId"), text("requesterId"), managed(ManagedKind::AppState)};
constexpr Param k_get_last_join_timings[] = {managed(ManagedKind::AppState)};
constexpr Param k_get_latest_release_notes[] = {managed(ManagedKind::AppState)};
constexpr Param k_get_link_previews_enabled[] = {managed(ManagedKind::AppState)};
constexpr Param k_get_local_video_poster[] = {text("contentHash"), managed(ManagedKind::AppState)};
constexpr Param k_get_media_url[] = {text("r2Key"), text("contentHash"), text("contentType"), text("sha256"), record("keyScope"), managed(ManagedKind::AppState)};
constexpr Param k_get_message_retention[] = {managed(ManagedKind::AppState)};
constexpr Param k_get_my_join_request[] = {text("groupId"), text("requesterId"), managed(ManagedKind::AppState)};
constexpr Param k_get_overlay_mode[] = {managed(ManagedKind::AppState)};
constexpr Param k_get_pending_invites[] = {text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_get_preferences[] = {text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_get_public_file_url[] = {text("key"), managed(ManagedKind::AppState)};
constexpr Param k_get_reactions[] = {text("messageId"), managed(ManagedKind::AppState)};
constexpr Param k_get_reactions_for_messages[] = {text_list("messageIds"), managed(ManagedKind::AppState)};
constexpr Param k_get_safety_number[] = {text("myUserId"), text("peerUserId"), managed(ManagedKind::AppState)};
constexpr Param k_get_server[] = {managed(ManagedKind::AppState)};
constexpr Param k_get_session[] = {managed(ManagedKind::AppState)};
constexpr Param k_get_unlock_state[] = {managed(ManagedKind::AppState)};
constexpr Param k_get_unread_counts[] = {text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_get_user_profile[] = {text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_get_user_profiles[] = {text_list("userIds"), managed(ManagedKind::AppState)};
constexpr Param k_get_vault_messages[] = {text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_get_voice_gate_state[] = {managed(ManagedKind::AppState)};
constexpr Param k_import_apply[] = {text("source"), text("path"), text("userId"), optional_text("target"), optional_record("options"), managed(ManagedKind::PathScope), managed(ManagedKind::AppState)};
constexpr Param k_import_channel_history[] = {text("source"), text("path"), text("userId"), text("groupId"), text("channel"), optional_u32("limit"), optional_record("standardEmoji"), managed(ManagedKind::PathScope), managed(ManagedKind::AppState)};
constexpr Param k_import_preview[] = {text("source"), text("path"), text("userId"), optional_text("target"), optional_boolean("includeArchived"), managed(ManagedKind::PathScope), managed(ManagedKind::AppState)};
constexpr Param k_ingest_channel_envelopes[] = {text("userId"), text("channelId"), managed(ManagedKind::AppState)};
constexpr Param k_ingest_dm_envelopes[] = {text("userId"), text("dmChannelId"), managed(ManagedKind::AppState)};
constexpr Param k_initialize_identity[] = {text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_install_verified_update[] = {event_channel("onEvent"), managed(ManagedKind::PendingUpdate), managed(ManagedKind::AppState)};
constexpr Param k_is_current_device_registered[] = {text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_is_current_device_revoked[] = {managed(ManagedKind::AppState)};
constexpr Param k_join_server[] = {text("link"), managed(ManagedKind::AppState)};
constexpr Param k_join_voice_channel[] = {text("channelId"), text("userId"), text("displayName"), optional_text("inputDevice"), optional_text("outputDevice"), record("audioProcessing"), optional_text("counterpartyUserId"), optional_text("groupId"), managed(ManagedKind::AppState)};
constexpr Param k_leave_dm_channel[] = {text("dmChannelId"), text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_leave_group[] = {text("groupId"), text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_leave_voice_channel[] = {managed(ManagedKind::AppState)};
constexpr Param k_list_blocked_users[] = {text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_list_dm_channels[] = {text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_list_dm_requests[] = {text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_list_group_aliases[] = {text("groupId"), text("requesterId"), managed(ManagedKind::AppState)};
constexpr Param k_list_group_apps[] = {text("groupId"), managed(ManagedKind::AppState)};
constexpr Param k_list_group_bots[] = {text("groupId"), managed(ManagedKind::AppState)};
constexpr Param k_list_group_commands[] = {text("groupId"), managed(ManagedKind::AppState)};
constexpr Param k_list_group_emoji[] = {text("groupId"), text("requesterId"), managed(ManagedKind::AppState)};
constexpr Param k_list_group_invite_links[] = {text("groupId"), text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_list_group_invites[] = {text("groupId"), text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_list_history_transfer_sources[] = {managed(ManagedKind::AppState)};
constexpr Param k_list_history_transfers[] = {managed(ManagedKind::AppState)};
constexpr Param k_list_key_change_notices[] = {text_list("peerUserIds"), managed(ManagedKind::AppState)};
constexpr Param k_list_known_accounts[] = {managed(ManagedKind::AppState)};
constexpr Param k_list_muted_channels[] = {text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_list_my_aliases[] = {text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_list_peer_verifications[] = {managed(ManagedKind::AppState)};
constexpr Param k_list_pending_enrollment_requests[] = {text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_list_pending_history_transfer_requests[] = {managed(ManagedKind::AppState)};
constexpr Param k_list_pinned_messages[] = {text("conversationId"), text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_list_saved_messages[] = {managed(ManagedKind::AppState)};
constexpr Param k_list_security_events[] = {text("userId"), optional_integer("limit"), optional_text("before"), optional_text_list("kinds"), managed(ManagedKind::AppState)};
constexpr Param k_list_thread_summaries[] = {text("conversationId"), managed(ManagedKind::AppState)};
constexpr Param k_list_usable_emoji[] = {text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_list_user_devices[] = {text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_list_user_groups[] = {text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_list_user_groups_with_channels[] = {text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_list_video_devices[] = {managed(ManagedKind::AppState)};
constexpr Param k_list_voice_participants[] = {text("channelId"), managed(ManagedKind::AppState)};
constexpr Param k_list_voice_room_counts[] = {text_list("channelIds"), managed(ManagedKind::AppState)};
constexpr Param k_lock[] = {managed(ManagedKind::AppState)};
constexpr Param k_logout[] = {boolean("deleteData"), managed(ManagedKind::AppState)};
constexpr Param k_mark_conversation_read[] = {text("conversationId"), text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_mark_messages_read[] = {text("conversationId"), text("userId"), text_list("messageIds"), managed(ManagedKind::AppState)};
constexpr Param k_mark_update_required[] = {managed(ManagedKind::AppState)};
constexpr Param k_move_channel[] = {text("groupId"), text("channelId"), optional_text("categoryId"), u32("position"), text("requesterId"), managed(ManagedKind::AppState)};
constexpr Param k_move_channel_category[] = {text("groupId"), text("categoryId"), u32("position"), text("requesterId"), managed(ManagedKind::AppState)};
constexpr Param k_open_privacy_settings[] = {text("kind")};
constexpr Param k_parse_join_link[] = {text("link")};
constexpr Param k_peek_client_policy[] = {managed(ManagedKind::AppState)};
constexpr Param k_pick_open_paths[] = {payload("options", ArgKind::Record, false, check_open_dialog_options)};
constexpr Param k_pick_save_path[] = {payload("options", ArgKind::Record, false, check_save_dialog_options)};
constexpr Param k_pin_message[] = {text("conversationId"), text("messageId"), text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_play_sfx[] = {text("sound")};
constexpr Param k_play_test_tone[] = {text("outputDeviceId"), text("kind"), managed(ManagedKind::AppState)};
constexpr Param k_poll_mls_welcomes[] = {text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_prepare_voice_connection[] = {text("channelId"), text("userId"), text("displayName"), managed(ManagedKind::AppState)};
constexpr Param k_preview_bot_pairing[] = {text("groupId"), text("code"), managed(ManagedKind::AppState)};
constexpr Param k_preview_group_invite_link[] = {text("token"), text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_process_pending_commits[] = {text("conversationId"), text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_publish_typing[] = {text("roomId"), optional_text("channelId"), optional_text("conversationId"), text("userId"), optional_text("username"), boolean("isTyping"), managed(ManagedKind::AppState)};
constexpr Param k_publish_voice_presence[] = {text("groupId"), text("channelId"), text("userId"), text("displayName"), boolean("joined"), managed(ManagedKind::AppState)};
constexpr Param k_read_channel_messages[] = {text("channelId"), optional_integer("limit"), optional_record("cursor", read_message_cursor_reason), managed(ManagedKind::AppState)};
constexpr Param k_read_dm_messages[] = {text("dmChannelId"), optional_integer("limit"), optional_record("cursor", read_message_cursor_reason), managed(ManagedKind::AppState)};
constexpr Param k_read_last_messages[] = {text_list("conversationIds"), managed(ManagedKind::AppState)};
constexpr Param k_read_messages_after[] = {text("conversationId"), record("cursor", read_message_cursor_reason), optional_integer("limit"), managed(ManagedKind::AppState)};
constexpr Param k_read_messages_around[] = {text("conversationId"), text("messageId"), optional_integer("limit"), managed(ManagedKind::AppState)};
constexpr Param k_read_thread_messages[] = {text("threadId"), managed(ManagedKind::AppState)};
constexpr Param k_rebuild_search_index[] = {managed(ManagedKind::AppState)};
constexpr Param k_record_and_play_back[] = {text("inputDeviceId"), text("outputDeviceId"), u32("durationMs"), managed(ManagedKind::AppState)};
constexpr Param k_recover_with_secret_key[] = {text("userId"), text("secretKey"), managed(ManagedKind::AppState)};
constexpr Param k_redeem_group_invite_link[] = {text("token"), text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_refresh_read_cursors[] = {text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_refresh_verifications[] = {text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_reject_device_enrollment[] = {text("requestId"), managed(ManagedKind::AppState)};
constexpr Param k_reject_join_request[] = {text("requestId"), text("approverId"), managed(ManagedKind::AppState)};
constexpr Param k_release_voice_ptt[] = {managed(ManagedKind::AppState)};
constexpr Param k_remove_group_emoji[] = {text("groupId"), text("shortcode"), managed(ManagedKind::AppState)};
constexpr Param k_remove_member_from_group[] = {text("groupId"), text("userId"), text("requesterId"), managed(ManagedKind::AppState)};
constexpr Param k_remove_reaction[] = {text("messageId"), text("userId"), text("emoji"), managed(ManagedKind::AppState)};
constexpr Param k_rename_channel_category[] = {text("groupId"), text("categoryId"), text("name"), text("requesterId"), managed(ManagedKind::AppState)};
constexpr Param k_report_push_activity[] = {text("userId"), boolean("active"), managed(ManagedKind::AppState)};
constexpr Param k_report_user[] = {text("reportedId"), text("reason"), optional_text("conversationId"), optional_text("messageId"), boolean("alsoBlock"), managed(ManagedKind::AppState)};
constexpr Param k_request_email_change_otp[] = {text("userId"), text("newEmail"), optional_text("lang"), managed(ManagedKind::AppState)};
constexpr Param k_request_group_access[] = {text("groupId"), text("requesterId"), managed(ManagedKind::AppState)};
constexpr Param k_request_history_transfer[] = {text("sourceDeviceId"), text("via"), managed(ManagedKind::AppState)};
constexpr Param k_request_otp[] = {text("email"), optional_text("lang"), managed(ManagedKind::AppState)};
constexpr Param k_reset_group_alias[] = {text("groupId"), text("userId"), text("requesterId"), managed(ManagedKind::AppState)};
constexpr Param k_reset_identity_and_recover[] = {text("userId"), text("confirmEmail"), managed(ManagedKind::AppState)};
constexpr Param k_resolve_message_permalink[] = {text("conversationId"), text("messageId"), managed(ManagedKind::AppState)};
constexpr Param k_retry_message[] = {text("messageId"), managed(ManagedKind::AppState)};
constexpr Param k_retry_vault_message[] = {text("id"), text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_revoke_bot_host[] = {text("botUserId"), text("deviceId"), managed(ManagedKind::AppState)};
constexpr Param k_revoke_device[] = {text("userId"), text("deviceId"), managed(ManagedKind::AppState)};
constexpr Param k_revoke_group_invite[] = {text("inviteId"), text("groupId"), text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_revoke_group_invite_link[] = {text("linkId"), text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_revoke_media_permissions[] = {text_list("kinds"), managed(ManagedKind::AppState)};
constexpr Param k_run_history_transfer[] = {text("transferId"), event_channel("onProgress"), managed(ManagedKind::AppState)};
constexpr Param k_save_diagnostics[] = {text("path"), managed(ManagedKind::PathScope)};
constexpr Param k_save_local_video_poster[] = {text("contentHash"), text("frame"), managed(ManagedKind::AppState)};
constexpr Param k_save_media_to_path[] = {text("r2Key"), text("contentHash"), text("sha256"), record("keyScope"), text("targetPath"), managed(ManagedKind::PathScope), managed(ManagedKind::AppState)};
constexpr Param k_save_preferences[] = {text("userId"), text("preferencesJson"), managed(ManagedKind::AppState)};
constexpr Param k_screenshare_ws_url[] = {managed(ManagedKind::AppState)};
constexpr Param k_search_group_by_slug[] = {text("slug"), managed(ManagedKind::AppState)};
constexpr Param k_search_messages[] = {text("query"), optional_text("conversationId"), optional_text("groupId"), optional_text("sort"), optional_integer("limit"), optional_record("cursor"), managed(ManagedKind::AppState)};
constexpr Param k_search_user_by_username[] = {text("username"), managed(ManagedKind::AppState)};
constexpr Param k_self_audit_account_key[] = {text("myUserId"), managed(ManagedKind::AppState)};
constexpr Param k_send_command_request[] = {text("groupId"), text("channelId"), text("botUserId"), text("command"), text("args"), managed(ManagedKind::AppState)};
constexpr Param k_send_group_invite[] = {text("groupId"), text("inviterId"), text("inviteeIdentifier"), managed(ManagedKind::AppState)};
constexpr Param k_send_message[] = {text("conversationId"), text("senderId"), text("content"), optional_text("replyToId"), optional_text("threadId"), optional_text("senderUsername"), optional_text("messageId"), optional_record_list("attachments"), optional_record("linkPreview"), managed(ManagedKind::PathScope), managed(ManagedKind::AppState)};
constexpr Param k_send_vault_message[] = {text("userId"), text("content"), optional_text("messageId"), optional_record_list("attachments"), managed(ManagedKind::PathScope), managed(ManagedKind::AppState)};
constexpr Param k_set_auto_lock_timeout[] = {optional_u32("minutes"), managed(ManagedKind::AppState)};
constexpr Param k_set_camera_max_height[] = {optional_u32("maxHeight"), managed(ManagedKind::AppState)};
constexpr Param k_set_channel_muted[] = {text("userId"), text("channelId"), boolean("muted"), managed(ManagedKind::AppState)};
constexpr Param k_set_contact_verified[] = {text("peerUserId"), boolean("verified"), managed(ManagedKind::AppState)};
constexpr Param k_set_group_alias[] = {text("userId"), optional_text("groupId"), optional_text("displayName"), optional_text("avatarUrl"), managed(ManagedKind::AppState)};
constexpr Param k_set_link_previews_enabled[] = {boolean("enabled"), managed(ManagedKind::AppState)};
constexpr Param k_set_member_role[] = {text("groupId"), text("userId"), text("role"), text("requesterId"), managed(ManagedKind::AppState)};
constexpr Param k_set_message_retention[] = {integer("days"), managed(ManagedKind::AppState)};
constexpr Param k_set_mic_test_monitor[] = {boolean("enabled"), text("outputDeviceId"), managed(ManagedKind::AppState)};
constexpr Param k_set_overlay_mode[] = {text("mode"), managed(ManagedKind::AppState)};
constexpr Param k_set_pin[] = {optional_text("oldPin"), text("newPin"), managed(ManagedKind::AppState)};
constexpr Param k_set_presence_active[] = {boolean("active"), managed(ManagedKind::AppState)};
constexpr Param k_set_relay_serving[] = {record("config")};
constexpr Param k_set_remote_user_volume[] = {text("userId"), number("volume"), managed(ManagedKind::AppState)};
constexpr Param k_set_revoke_media_on_exit[] = {managed(ManagedKind::RevokeMediaOnExit), boolean("enabled")};
constexpr Param k_set_screen_share_max_height[] = {optional_u32("maxHeight"), managed(ManagedKind::AppState)};
constexpr Param k_set_terminal_enabled[] = {boolean("enabled")};
constexpr Param k_set_vault_message_pinned[] = {text("id"), boolean("pinned"), text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_set_video_wants[] = {text("trackKey"), optional_record("wants"), managed(ManagedKind::AppState)};
constexpr Param k_set_voice_audio_processing[] = {record("config"), managed(ManagedKind::AppState)};
constexpr Param k_set_voice_input_device[] = {text("deviceName"), managed(ManagedKind::AppState)};
constexpr Param k_set_voice_input_mode[] = {text("mode"), managed(ManagedKind::AppState)};
constexpr Param k_set_voice_output_device[] = {text("deviceName"), managed(ManagedKind::AppState)};
constexpr Param k_set_voice_ptt_held[] = {boolean("held"), managed(ManagedKind::AppState)};
constexpr Param k_stage_attachment[] = {raw_body("stage_attachment: expected raw body, got json — the frontend must invoke with a Uint8Array"), managed(ManagedKind::AppState)};
constexpr Param k_start_call[] = {text("calleeId"), text("callerId"), text("callerUsername"), managed(ManagedKind::AppState)};
constexpr Param k_start_camera[] = {text("deviceId"), optional_u32("maxHeight"), managed(ManagedKind::AppState)};
constexpr Param k_start_camera_preview[] = {text("deviceId"), managed(ManagedKind::AppState)};
constexpr Param k_start_device_enrollment[] = {text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_start_mic_test[] = {text("inputDeviceId"), text("outputDeviceId"), boolean("monitor"), managed(ManagedKind::AppState)};
constexpr Param k_start_screen_share[] = {optional_record("selection"), optional_u32("maxFramerate"), optional_boolean("withAudio"), optional_u32("maxHeight"), managed(ManagedKind::AppState)};
constexpr Param k_stop_camera[] = {managed(ManagedKind::AppState)};
constexpr Param k_stop_camera_preview[] = {managed(ManagedKind::AppState)};
constexpr Param k_stop_mic_test[] = {managed(ManagedKind::AppState)};
constexpr Param k_stop_screen_share[] = {managed(ManagedKind::AppState)};
constexpr Param k_stop_test_playback[] = {managed(ManagedKind::AppState)};
constexpr Param k_subscribe_camera_events[] = {event_channel("onEvent"), managed(ManagedKind::AppState)};
constexpr Param k_subscribe_realtime[] = {event_channel("onEvent"), managed(ManagedKind::AppState)};
constexpr Param k_subscribe_screen_share_events[] = {event_channel("onEvent"), managed(ManagedKind::AppState)};
constexpr Param k_subscribe_voice_events[] = {event_channel("onEvent"), managed(ManagedKind::AppState)};
constexpr Param k_subscribe_voice_test_events[] = {event_channel("onEvent"), managed(ManagedKind::AppState)};
constexpr Param k_take_join_link[] = {managed(ManagedKind::PendingJoinLink)};
constexpr Param k_terminal_ack[] = {text("terminalId"), u64("bytes"), managed(ManagedKind::AppState)};
constexpr Param k_terminal_close[] = {text("terminalId"), managed(ManagedKind::AppState)};
constexpr Param k_terminal_open[] = {u16("rows"), u16("cols"), event_channel("onOutput"), managed(ManagedKind::AppState)};
constexpr Param k_terminal_resize[] = {text("terminalId"), u16("rows"), u16("cols"), managed(ManagedKind::AppState)};
constexpr Param k_terminal_write[] = {raw_body("terminal_write: expected raw body, got json — frontend must invoke with a Uint8Array"), header("x-terminal-id", "terminal_write: missing or invalid x-terminal-id header"), managed(ManagedKind::AppState)};
constexpr Param k_toggle_saved_message[] = {text("messageId"), managed(ManagedKind::AppState)};
constexpr Param k_toggle_voice_deafen[] = {managed(ManagedKind::AppState)};
constexpr Param k_toggle_voice_mute[] = {managed(ManagedKind::AppState)};
constexpr Param k_tray_set_close_to_tray[] = {boolean("enabled"), managed(ManagedKind::TrayState)};
constexpr Param k_tray_set_enabled[] = {boolean("enabled"), managed(ManagedKind::TrayState)};
constexpr Param k_tray_set_labels[] = {record("labels"), managed(ManagedKind::TrayState)};
constexpr Param k_tray_set_unread[] = {integer("count"), optional_text("tooltip"), managed(ManagedKind::TrayState)};
constexpr Param k_tray_set_voice_state[] = {boolean("inCall"), boolean("muted"), managed(ManagedKind::TrayState)};
constexpr Param k_unblock_user[] = {text("blockerId"), text("blockedId"), managed(ManagedKind::AppState)};
constexpr Param k_unlock[] = {text("userId"), text("pin"), managed(ManagedKind::AppState)};
constexpr Param k_unpin_message[] = {text("conversationId"), text("messageId"), text("userId"), managed(ManagedKind::AppState)};
constexpr Param k_unsave_message[] = {text("messageId"), managed(ManagedKind::AppState)};
constexpr Param k_update_channel[] = {text("channelId"), text("requesterId"), optional_text("name"), optional_text("description"), managed(ManagedKind::AppState)};
constexpr Param k_update_group[] = {text("groupId"), text("requesterId"), optional_text("name"), optional_text("description"), optional_text("iconUrl"), managed(ManagedKind::AppState)};
constexpr Param k_update_user_profile[] = {text("userId"), optional_text("username"), optional_text("preferredName"), optional_text("phone"), optional_text("avatarUrl"), managed(ManagedKind::AppState)};
constexpr Param k_upload_group_emoji[] = {text("groupId"), text("shortcode"), text("path"), managed(ManagedKind::PathScope), managed(ManagedKind::AppState)};
constexpr Param k_upload_public_file[] = {text("prefix"), byte_list("data"), text("contentType"), managed(ManagedKind::AppState)};
constexpr Param k_use_venlox_cloud[] = {managed(ManagedKind::AppState)};
constexpr Param k_verify_email_change[] = {text("userId"), text("newEmail"), text("code"), text("currentCode"), optional_text("lang"), managed(ManagedKind::AppState)};
constexpr Param k_verify_otp[] = {text("email"), text("code"), managed(ManagedKind::AppState)};
constexpr Param k_verify_own_build[] = {managed(ManagedKind::AppState)};
constexpr Param k_wipe_local_data[] = {managed(ManagedKind::AppState)};
constexpr Param k_write_clipboard_text[] = {text("text")};

constexpr CommandEntry kCommands[] = {
    {"accept_dm_request", CommandMode::Async, k_accept_dm_request, nullptr, nullptr},
    {"accept_group_invite", CommandMode::Async, k_accept_group_invite, nullptr, nullptr},
    {"add_bot_host", CommandMode::Async, k_add_bot_host, nullptr, nullptr},
    {"add_reaction", CommandMode::Async, k_add_reaction, nullptr, nullptr},
    {"app_handles_paste", CommandMode::Async, {}, nullptr, shell::app_handles_paste},
    {"approve_bot_app", CommandMode::Async, k_approve_bot_app, nullptr, nullptr},
    {"approve_device_enrollment", CommandMode::Async, k_approve_device_enrollment, nullptr, nullptr},
    {"approve_device_link", CommandMode::Async, k_approve_device_link, nullptr, nullptr},
    {"approve_history_transfer", CommandMode::Async, k_approve_history_transfer, nullptr, nullptr},
    {"approve_join_request", CommandMode::Async, k_approve_join_request, nullptr, nullptr},
    {"audit_peer_account_key", CommandMode::Async, k_audit_peer_account_key, nullptr, nullptr},
    {"await_device_link", CommandMode::Async, k_await_device_link, nullptr, nullptr},
    {"await_device_offer", CommandMode::Async, k_await_device_offer, nullptr, nullptr},
    {"await_enrollment_approval", CommandMode::Async, k_await_enrollment_approval, nullptr, nullptr},
    {"block_user", CommandMode::Async, k_block_user, nullptr, nullptr},
    {"cancel_call", CommandMode::Async, k_cancel_call, nullptr, nullptr},
    {"cancel_device_link", CommandMode::Async, k_cancel_device_link, nullptr, nullptr},
    {"cancel_device_offer", CommandMode::Async, k_cancel_device_offer, nullptr, nullptr},
    {"cancel_history_transfer", CommandMode::Async, k_cancel_history_transfer, nullptr, nullptr},
    {"cancel_screen_share_picker", CommandMode::Async, k_cancel_screen_share_picker, nullptr, nullptr},
    {"catch_up_all_mls_groups", CommandMode::Async, k_catch_up_all_mls_groups, nullptr, nullptr},
    {"check_client_policy", CommandMode::Async, k_check_client_policy, nullptr, shell::check_client_policy},
    {"check_for_update", CommandMode::Async, k_check_for_update, nullptr, nullptr},
    {"choose_server", CommandMode::Async, k_choose_server, nullptr, shell::choose_server},
    {"claim_device_link", CommandMode::Async, k_claim_device_link, nullptr, nullptr},
    {"clear_update_required", CommandMode::Async, k_clear_update_required, nullptr, nullptr},
    {"connect_rooms", CommandMode::Async, k_connect_rooms, nullptr, nullptr},
    {"create_bot", CommandMode::Async, k_create_bot, nullptr, nullptr},
    {"create_channel", CommandMode::Async, k_create_channel, nullptr, nullptr},
    {"create_channel_category", CommandMode::Async, k_create_channel_category, nullptr, nullptr},
    {"create_device_link", CommandMode::Async, k_create_device_link, nullptr, nullptr},
    {"create_device_offer", CommandMode::Async, k_create_device_offer, nullptr, nullptr},
    {"create_dm_channel", CommandMode::Async, k_create_dm_channel, nullptr, nullptr},
    {"create_group", CommandMode::Async, k_create_group, nullptr, nullptr},
    {"create_group_invite_link", CommandMode::Async, k_create_group_invite_link, nullptr, nullptr},
    {"decline_group_invite", CommandMode::Async, k_decline_group_invite, nullptr, nullptr},
    {"decline_history_transfer", CommandMode::Async, k_decline_history_transfer, nullptr, nullptr},
    {"delete_account", CommandMode::Async, k_delete_account, nullptr, nullptr},
    {"delete_bot", CommandMode::Async, k_delete_bot, nullptr, nullptr},
    {"delete_channel", CommandMode::Async, k_delete_channel, nullptr, nullptr},
    {"delete_channel_category", CommandMode::Async, k_delete_channel_category, nullptr, nullptr},
    {"delete_group", CommandMode::Async, k_delete_group, nullptr, nullptr},
    {"delete_message", CommandMode::Async, k_delete_message, nullptr, nullptr},
    {"delete_vault_message", CommandMode::Async, k_delete_vault_message, nullptr, nullptr},
    {"detect_managed_install", CommandMode::Sync, {}, shell::detect_managed_install, nullptr},
    {"detect_read_only_location", CommandMode::Sync, {}, shell::detect_read_only_location, nullptr},
    {"discard_staged_attachment", CommandMode::Sync, k_discard_staged_attachment, shell::discard_staged_attachment, nullptr},
    {"discard_unsent_message", CommandMode::Async, k_discard_unsent_message, nullptr, nullptr},
    {"discard_unsent_vault_message", CommandMode::Async, k_discard_unsent_vault_message, nullptr, nullptr},
    {"discord_bridge_apply", CommandMode::Async, k_discord_bridge_apply, nullptr, nullptr},
    {"discord_bridge_available", CommandMode::Async, k_discord_bridge_available, nullptr, nullptr},
    {"discord_bridge_begin", CommandMode::Async, k_discord_bridge_begin, nullptr, nullptr},
    {"discord_bridge_preview", CommandMode::Async, k_discord_bridge_preview, nullptr, nullptr},
    {"discord_bridge_reset", CommandMode::Async, k_discord_bridge_reset, nullptr, nullptr},
    {"discord_bridge_status", CommandMode::Async, k_discord_bridge_status, nullptr, nullptr},
    {"discord_bridge_unlink", CommandMode::Async, k_discord_bridge_unlink, nullptr, nullptr},
    {"discord_claim_begin", CommandMode::Async, k_discord_claim_begin, nullptr, nullptr},
    {"discord_claim_cancel", CommandMode::Async, k_discord_claim_cancel, nullptr, nullptr},
    {"discord_claim_wait", CommandMode::Async, k_discord_claim_wait, nullptr, nullptr},
    {"discord_claim_withdraw", CommandMode::Async, k_discord_claim_withdraw, nullptr, nullptr},
    {"discord_claims", CommandMode::Async, k_discord_claims, nullptr, nullptr},
    {"download_file", CommandMode::Async, k_download_file, nullptr, nullptr},
    {"download_media", CommandMode::Async, k_download_media, nullptr, nullptr},
    {"ds_status", CommandMode::Async, k_ds_status, nullptr, shell::ds_status},
    {"edit_message", CommandMode::Async, k_edit_message, nullptr, nullptr},
    {"edit_vault_message", CommandMode::Async, k_edit_vault_message, nullptr, nullptr},
    {"enumerate_screen_sources", CommandMode::Async, k_enumerate_screen_sources, nullptr, nullptr},
    {"export_archive", CommandMode::Async, k_export_archive, nullptr, nullptr},
    {"fetch_export_attachments", CommandMode::Async, k_fetch_export_attachments, nullptr, nullptr},
    {"fetch_link_preview", CommandMode::Async, k_fetch_link_preview, nullptr, nullptr},
    {"finalize_device_enrollment", CommandMode::Async, k_finalize_device_enrollment, nullptr, nullptr},
    {"flush_outbox", CommandMode::Async, k_flush_outbox, nullptr, nullptr},
    {"get_bot", CommandMode::Async, k_get_bot, nullptr, nullptr},
    {"get_bot_app", CommandMode::Async, k_get_bot_app, nullptr, nullptr},
    {"get_client_policy_status", CommandMode::Async, k_get_client_policy_status, nullptr, shell::get_client_policy_status},
    {"get_conversation_receipts", CommandMode::Async, k_get_conversation_receipts, nullptr, nullptr},
    {"get_device_id", CommandMode::Async, k_get_device_id, nullptr, nullptr},
    {"get_diagnostics", CommandMode::Sync, {}, shell::get_diagnostics, nullptr},
    {"get_dm_channel", CommandMode::Async, k_get_dm_channel, nullptr, nullptr},
    {"get_emoji_url", CommandMode::Async, k_get_emoji_url, nullptr, nullptr},
    {"get_group_join_requests", CommandMode::Async, k_get_group_join_requests, nullptr, nullptr},
    {"get_group_members", CommandMode::Async, k_get_group_members, nullptr, nullptr},
    {"get_last_join_timings", CommandMode::Async, k_get_last_join_timings, nullptr, nullptr},
    {"get_latest_release_notes", CommandMode::Async, k_get_latest_release_notes, nullptr, nullptr},
    {"get_link_previews_enabled", CommandMode::Async, k_get_link_previews_enabled, nullptr, nullptr},
    {"get_local_video_poster", CommandMode::Async, k_get_local_video_poster, nullptr, nullptr},
    {"get_media_permission_status", CommandMode::Sync, {}, shell::get_media_permission_status, nullptr},
    {"get_media_url", CommandMode::Async, k_get_media_url, nullptr, nullptr},
    {"get_message_retention", CommandMode::Async, k_get_message_retention, nullptr, nullptr},
    {"get_my_join_request", CommandMode::Async, k_get_my_join_request, nullptr, nullptr},
    {"get_overlay_mode", CommandMode::Async, k_get_overlay_mode, nullptr, nullptr},
    {"get_pending_invites", CommandMode::Async, k_get_pending_invites, nullptr, nullptr},
    {"get_preferences", CommandMode::Async, k_get_preferences, nullptr, nullptr},
    {"get_public_file_url", CommandMode::Async, k_get_public_file_url, nullptr, nullptr},
    {"get_reactions", CommandMode::Async, k_get_reactions, nullptr, nullptr},
    {"get_reactions_for_messages", CommandMode::Async, k_get_reactions_for_messages, nullptr, nullptr},
    {"get_relay_serving_status", CommandMode::Async, {}, nullptr, nullptr},
    {"get_safety_number", CommandMode::Async, k_get_safety_number, nullptr, nullptr},
    {"get_server", CommandMode::Async, k_get_server, nullptr, shell::get_server},
    {"get_session", CommandMode::Async, k_get_session, nullptr, nullptr},
    {"get_terminal_enabled", CommandMode::Async, {}, nullptr, nullptr},
    {"get_unlock_state", CommandMode::Async, k_get_unlock_state, nullptr, nullptr},
    {"get_unread_counts", CommandMode::Async, k_get_unread_counts, nullptr, nullptr},
    {"get_user_profile", CommandMode::Async, k_get_user_profile, nullptr, nullptr},
    {"get_user_profiles", CommandMode::Async, k_get_user_profiles, nullptr, nullptr},
    {"get_vault_messages", CommandMode::Async, k_get_vault_messages, nullptr, nullptr},
    {"get_voice_gate_state", CommandMode::Async, k_get_voice_gate_state, nullptr, nullptr},
    {"hide_window", CommandMode::Sync, {}, shell::hide_window, nullptr},
    {"import_apply", CommandMode::Async, k_import_apply, nullptr, nullptr},
    {"import_channel_history", CommandMode::Async, k_import_channel_history, nullptr, nullptr},
    {"import_preview", CommandMode::Async, k_import_preview, nullptr, nullptr},
    {"ingest_channel_envelopes", CommandMode::Async, k_ingest_channel_envelopes, nullptr, nullptr},
    {"ingest_dm_envelopes", CommandMode::Async, k_ingest_dm_envelopes, nullptr, nullptr},
    {"initialize_identity", CommandMode::Async, k_initialize_identity, nullptr, nullptr},
    {"install_verified_update", CommandMode::Async, k_install_verified_update, nullptr, nullptr},
    {"is_current_device_registered", CommandMode::Async, k_is_current_device_registered, nullptr, nullptr},
    {"is_current_device_revoked", CommandMode::Async, k_is_current_device_revoked, nullptr, shell::is_current_device_revoked},
    {"join_server", CommandMode::Async, k_join_server, nullptr, shell::join_server},
    {"join_voice_channel", CommandMode::Async, k_join_voice_channel, nullptr, nullptr},
    {"leave_dm_channel", CommandMode::Async, k_leave_dm_channel, nullptr, nullptr},
    {"leave_group", CommandMode::Async, k_leave_group, nullptr, nullptr},
    {"leave_voice_channel", CommandMode::Async, k_leave_voice_channel, nullptr, nullptr},
    {"list_audio_devices", CommandMode::Async, {}, nullptr, nullptr},
    {"list_blocked_users", CommandMode::Async, k_list_blocked_users, nullptr, nullptr},
    {"list_dm_channels", CommandMode::Async, k_list_dm_channels, nullptr, nullptr},
    {"list_dm_requests", CommandMode::Async, k_list_dm_requests, nullptr, nullptr},
    {"list_group_aliases", CommandMode::Async, k_list_group_aliases, nullptr, nullptr},
    {"list_group_apps", CommandMode::Async, k_list_group_apps, nullptr, nullptr},
    {"list_group_bots", CommandMode::Async, k_list_group_bots, nullptr, nullptr},
    {"list_group_commands", CommandMode::Async, k_list_group_commands, nullptr, nullptr},
    {"list_group_emoji", CommandMode::Async, k_list_group_emoji, nullptr, nullptr},
    {"list_group_invite_links", CommandMode::Async, k_list_group_invite_links, nullptr, nullptr},
    {"list_group_invites", CommandMode::Async, k_list_group_invites, nullptr, nullptr},
    {"list_history_transfer_sources", CommandMode::Async, k_list_history_transfer_sources, nullptr, nullptr},
    {"list_history_transfers", CommandMode::Async, k_list_history_transfers, nullptr, nullptr},
    {"list_key_change_notices", CommandMode::Async, k_list_key_change_notices, nullptr, nullptr},
    {"list_known_accounts", CommandMode::Async, k_list_known_accounts, nullptr, nullptr},
    {"list_muted_channels", CommandMode::Async, k_list_muted_channels, nullptr, nullptr},
    {"list_my_aliases", CommandMode::Async, k_list_my_aliases, nullptr, nullptr},
    {"list_peer_verifications", CommandMode::Async, k_list_peer_verifications, nullptr, nullptr},
    {"list_pending_enrollment_requests", CommandMode::Async, k_list_pending_enrollment_requests, nullptr, nullptr},
    {"list_pending_history_transfer_requests", CommandMode::Async, k_list_pending_history_transfer_requests, nullptr, nullptr},
    {"list_pinned_messages", CommandMode::Async, k_list_pinned_messages, nullptr, nullptr},
    {"list_saved_messages", CommandMode::Async, k_list_saved_messages, nullptr, nullptr},
    {"list_security_events", CommandMode::Async, k_list_security_events, nullptr, nullptr},
    {"list_thread_summaries", CommandMode::Async, k_list_thread_summaries, nullptr, nullptr},
    {"list_usable_emoji", CommandMode::Async, k_list_usable_emoji, nullptr, nullptr},
    {"list_user_devices", CommandMode::Async, k_list_user_devices, nullptr, nullptr},
    {"list_user_groups", CommandMode::Async, k_list_user_groups, nullptr, nullptr},
    {"list_user_groups_with_channels", CommandMode::Async, k_list_user_groups_with_channels, nullptr, nullptr},
    {"list_video_devices", CommandMode::Async, k_list_video_devices, nullptr, nullptr},
    {"list_voice_participants", CommandMode::Async, k_list_voice_participants, nullptr, nullptr},
    {"list_voice_room_counts", CommandMode::Async, k_list_voice_room_counts, nullptr, nullptr},
    {"lock", CommandMode::Async, k_lock, nullptr, nullptr},
    {"logout", CommandMode::Async, k_logout, nullptr, nullptr},
    {"mark_conversation_read", CommandMode::Async, k_mark_conversation_read, nullptr, nullptr},
    {"mark_messages_read", CommandMode::Async, k_mark_messages_read, nullptr, nullptr},
    {"mark_update_required", CommandMode::Async, k_mark_update_required, nullptr, nullptr},
    {"move_channel", CommandMode::Async, k_move_channel, nullptr, nullptr},
    {"move_channel_category", CommandMode::Async, k_move_channel_category, nullptr, nullptr},
    {"new_message_id", CommandMode::Async, {}, nullptr, nullptr},
    {"open_privacy_settings", CommandMode::Sync, k_open_privacy_settings, shell::open_privacy_settings, nullptr},
    {"parse_join_link", CommandMode::Async, k_parse_join_link, nullptr, shell::parse_join_link},
    {"peek_client_policy", CommandMode::Async, k_peek_client_policy, nullptr, shell::peek_client_policy},
    {"pick_open_paths", CommandMode::Async, k_pick_open_paths, nullptr, shell::pick_open_paths},
    {"pick_save_path", CommandMode::Async, k_pick_save_path, nullptr, shell::pick_save_path},
    {"pin_message", CommandMode::Async, k_pin_message, nullptr, nullptr},
    {"play_sfx", CommandMode::Sync, k_play_sfx, nullptr, nullptr},
    {"play_test_tone", CommandMode::Async, k_play_test_tone, nullptr, nullptr},
    {"poll_mls_welcomes", CommandMode::Async, k_poll_mls_welcomes, nullptr, nullptr},
    {"prepare_voice_connection", CommandMode::Async, k_prepare_voice_connection, nullptr, nullptr},
    {"preview_bot_pairing", CommandMode::Async, k_preview_bot_pairing, nullptr, nullptr},
    {"preview_group_invite_link", CommandMode::Async, k_preview_group_invite_link, nullptr, nullptr},
    {"process_pending_commits", CommandMode::Async, k_process_pending_commits, nullptr, nullptr},
    {"publish_typing", CommandMode::Async, k_publish_typing, nullptr, nullptr},
    {"publish_voice_presence", CommandMode::Async, k_publish_voice_presence, nullptr, nullptr},
    {"read_channel_messages", CommandMode::Async, k_read_channel_messages, nullptr, nullptr},
    {"read_clipboard_files", CommandMode::Async, {}, nullptr, shell::read_clipboard_files},
    {"read_clipboard_image", CommandMode::Async, {}, nullptr, shell::read_clipboard_image},
    {"read_clipboard_text", CommandMode::Async, {}, nullptr, shell::read_clipboard_text},
    {"read_dm_messages", CommandMode::Async, k_read_dm_messages, nullptr, nullptr},
    {"read_last_messages", CommandMode::Async, k_read_last_messages, nullptr, nullptr},
    {"read_messages_after", CommandMode::Async, k_read_messages_after, nullptr, nullptr},
    {"read_messages_around", CommandMode::Async, k_read_messages_around, nullptr, nullptr},
    {"read_thread_messages", CommandMode::Async, k_read_thread_messages, nullptr, nullptr},
    {"rebuild_search_index", CommandMode::Async, k_rebuild_search_index, nullptr, nullptr},
    {"record_and_play_back", CommandMode::Async, k_record_and_play_back, nullptr, nullptr},
    {"recover_with_secret_key", CommandMode::Async, k_recover_with_secret_key, nullptr, nullptr},
    {"redeem_group_invite_link", CommandMode::Async, k_redeem_group_invite_link, nullptr, nullptr},
    {"refresh_read_cursors", CommandMode::Async, k_refresh_read_cursors, nullptr, nullptr},
    {"refresh_verifications", CommandMode::Async, k_refresh_verifications, nullptr, nullptr},
    {"reject_device_enrollment", CommandMode::Async, k_reject_device_enrollment, nullptr, nullptr},
    {"reject_join_request", CommandMode::Async, k_reject_join_request, nullptr, nullptr},
    {"release_voice_ptt", CommandMode::Async, k_release_voice_ptt, nullptr, nullptr},
    {"remove_group_emoji", CommandMode::Async, k_remove_group_emoji, nullptr, nullptr},
    {"remove_member_from_group", CommandMode::Async, k_remove_member_from_group, nullptr, nullptr},
    {"remove_reaction", CommandMode::Async, k_remove_reaction, nullptr, nullptr},
    {"rename_channel_category", CommandMode::Async, k_rename_channel_category, nullptr, nullptr},
    {"report_push_activity", CommandMode::Async, k_report_push_activity, nullptr, nullptr},
    {"report_user", CommandMode::Async, k_report_user, nullptr, nullptr},
    {"report_user_activity", CommandMode::Async, {}, nullptr, nullptr},
    {"request_email_change_otp", CommandMode::Async, k_request_email_change_otp, nullptr, nullptr},
    {"request_group_access", CommandMode::Async, k_request_group_access, nullptr, nullptr},
    {"request_history_transfer", CommandMode::Async, k_request_history_transfer, nullptr, nullptr},
    {"request_otp", CommandMode::Async, k_request_otp, nullptr, nullptr},
    {"reset_group_alias", CommandMode::Async, k_reset_group_alias, nullptr, nullptr},
    {"reset_identity_and_recover", CommandMode::Async, k_reset_identity_and_recover, nullptr, nullptr},
    {"resolve_message_permalink", CommandMode::Async, k_resolve_message_permalink, nullptr, nullptr},
    {"retry_message", CommandMode::Async, k_retry_message, nullptr, nullptr},
    {"retry_vault_message", CommandMode::Async, k_retry_vault_message, nullptr, nullptr},
    {"revoke_bot_host", CommandMode::Async, k_revoke_bot_host, nullptr, nullptr},
    {"revoke_device", CommandMode::Async, k_revoke_device, nullptr, nullptr},
    {"revoke_group_invite", CommandMode::Async, k_revoke_group_invite, nullptr, nullptr},
    {"revoke_group_invite_link", CommandMode::Async, k_revoke_group_invite_link, nullptr, nullptr},
    {"revoke_media_permissions", CommandMode::Async, k_revoke_media_permissions, nullptr, shell::revoke_media_permissions},
    {"run_history_transfer", CommandMode::Async, k_run_history_transfer, nullptr, nullptr},
    {"save_diagnostics", CommandMode::Sync, k_save_diagnostics, shell::save_diagnostics, nullptr},
    {"save_local_video_poster", CommandMode::Async, k_save_local_video_poster, nullptr, nullptr},
    {"save_media_to_path", CommandMode::Async, k_save_media_to_path, nullptr, nullptr},
    {"save_preferences", CommandMode::Async, k_save_preferences, nullptr, nullptr},
    {"screenshare_ws_url", CommandMode::Async, k_screenshare_ws_url, nullptr, nullptr},
    {"search_group_by_slug", CommandMode::Async, k_search_group_by_slug, nullptr, nullptr},
    {"search_messages", CommandMode::Async, k_search_messages, nullptr, nullptr},
    {"search_user_by_username", CommandMode::Async, k_search_user_by_username, nullptr, nullptr},
    {"self_audit_account_key", CommandMode::Async, k_self_audit_account_key, nullptr, nullptr},
    {"send_command_request", CommandMode::Async, k_send_command_request, nullptr, nullptr},
    {"send_group_invite", CommandMode::Async, k_send_group_invite, nullptr, nullptr},
    {"send_message", CommandMode::Async, k_send_message, nullptr, nullptr},
    {"send_vault_message", CommandMode::Async, k_send_vault_message, nullptr, nullptr},
    {"set_auto_lock_timeout", CommandMode::Async, k_set_auto_lock_timeout, nullptr, nullptr},
    {"set_camera_max_height", CommandMode::Async, k_set_camera_max_height, nullptr, nullptr},
    {"set_channel_muted", CommandMode::Async, k_set_channel_muted, nullptr, nullptr},
    {"set_contact_verified", CommandMode::Async, k_set_contact_verified, nullptr, nullptr},
    {"set_group_alias", CommandMode::Async, k_set_group_alias, nullptr, nullptr},
    {"set_link_previews_enabled", CommandMode::Async, k_set_link_previews_enabled, nullptr, nullptr},
    {"set_member_role", CommandMode::Async, k_set_member_role, nullptr, nullptr},
    {"set_message_retention", CommandMode::Async, k_set_message_retention, nullptr, nullptr},
    {"set_mic_test_monitor", CommandMode::Async, k_set_mic_test_monitor, nullptr, nullptr},
    {"set_overlay_mode", CommandMode::Async, k_set_overlay_mode, nullptr, nullptr},
    {"set_pin", CommandMode::Async, k_set_pin, nullptr, nullptr},
    {"set_presence_active", CommandMode::Async, k_set_presence_active, nullptr, nullptr},
    {"set_relay_serving", CommandMode::Async, k_set_relay_serving, nullptr, nullptr},
    {"set_remote_user_volume", CommandMode::Async, k_set_remote_user_volume, nullptr, nullptr},
    {"set_revoke_media_on_exit", CommandMode::Sync, k_set_revoke_media_on_exit, shell::set_revoke_media_on_exit, nullptr},
    {"set_screen_share_max_height", CommandMode::Async, k_set_screen_share_max_height, nullptr, nullptr},
    {"set_terminal_enabled", CommandMode::Async, k_set_terminal_enabled, nullptr, nullptr},
    {"set_vault_message_pinned", CommandMode::Async, k_set_vault_message_pinned, nullptr, nullptr},
    {"set_video_wants", CommandMode::Async, k_set_video_wants, nullptr, nullptr},
    {"set_voice_audio_processing", CommandMode::Async, k_set_voice_audio_processing, nullptr, nullptr},
    {"set_voice_input_device", CommandMode::Async, k_set_voice_input_device, nullptr, nullptr},
    {"set_voice_input_mode", CommandMode::Async, k_set_voice_input_mode, nullptr, nullptr},
    {"set_voice_output_device", CommandMode::Async, k_set_voice_output_device, nullptr, nullptr},
    {"set_voice_ptt_held", CommandMode::Async, k_set_voice_ptt_held, nullptr, nullptr},
    {"stage_attachment", CommandMode::Async, k_stage_attachment, nullptr, shell::stage_attachment},
    {"start_call", CommandMode::Async, k_start_call, nullptr, nullptr},
    {"start_camera", CommandMode::Async, k_start_camera, nullptr, nullptr},
    {"start_camera_preview", CommandMode::Async, k_start_camera_preview, nullptr, nullptr},
    {"start_device_enrollment", CommandMode::Async, k_start_device_enrollment, nullptr, nullptr},
    {"start_mic_test", CommandMode::Async, k_start_mic_test, nullptr, nullptr},
    {"start_ring", CommandMode::Sync, {}, nullptr, nullptr},
    {"start_ringback", CommandMode::Sync, {}, nullptr, nullptr},
    {"start_screen_share", CommandMode::Async, k_start_screen_share, nullptr, nullptr},
    {"stop_camera", CommandMode::Async, k_stop_camera, nullptr, nullptr},
    {"stop_camera_preview", CommandMode::Async, k_stop_camera_preview, nullptr, nullptr},
    {"stop_mic_test", CommandMode::Async, k_stop_mic_test, nullptr, nullptr},
    {"stop_ring", CommandMode::Sync, {}, nullptr, nullptr},
    {"stop_ringback", CommandMode::Sync, {}, nullptr, nullptr},
    {"stop_screen_share", CommandMode::Async, k_stop_screen_share, nullptr, nullptr},
    {"stop_test_playback", CommandMode::Async, k_stop_test_playback, nullptr, nullptr},
    {"subscribe_camera_events", CommandMode::Async, k_subscribe_camera_events, nullptr, nullptr},
    {"subscribe_realtime", CommandMode::Async, k_subscribe_realtime, nullptr, nullptr},
    {"subscribe_screen_share_events", CommandMode::Async, k_subscribe_screen_share_events, nullptr, nullptr},
    {"subscribe_voice_events", CommandMode::Async, k_subscribe_voice_events, nullptr, nullptr},
    {"subscribe_voice_test_events", CommandMode::Async, k_subscribe_voice_test_events, nullptr, nullptr},
    {"take_join_link", CommandMode::Sync, k_take_join_link, shell::take_join_link, nullptr},
    {"terminal_ack", CommandMode::Async, k_terminal_ack, nullptr, nullptr},
    {"terminal_close", CommandMode::Async, k_terminal_close, nullptr, nullptr},
    {"terminal_open", CommandMode::Async, k_terminal_open, nullptr, nullptr},
    {"terminal_resize", CommandMode::Async, k_terminal_resize, nullptr, nullptr},
    {"terminal_write", CommandMode::Async, k_terminal_write, nullptr, nullptr},
    {"toggle_saved_message", CommandMode::Async, k_toggle_saved_message, nullptr, nullptr},
    {"toggle_voice_deafen", CommandMode::Async, k_toggle_voice_deafen, nullptr, nullptr},
    {"toggle_voice_mute", CommandMode::Async, k_toggle_voice_mute, nullptr, nullptr},
    {"tray_set_close_to_tray", CommandMode::Sync, k_tray_set_close_to_tray, shell::tray_set_close_to_tray, nullptr},
    {"tray_set_enabled", CommandMode::Sync, k_tray_set_enabled, shell::tray_set_enabled, nullptr},
    {"tray_set_labels", CommandMode::Sync, k_tray_set_labels, shell::tray_set_labels, nullptr},
    {"tray_set_unread", CommandMode::Sync, k_tray_set_unread, shell::tray_set_unread, nullptr},
    {"tray_set_voice_state", CommandMode::Sync, k_tray_set_voice_state, shell::tray_set_voice_state, nullptr},
    {"unblock_user", CommandMode::Async, k_unblock_user, nullptr, nullptr},
    {"unlock", CommandMode::Async, k_unlock, nullptr, nullptr},
    {"unpin_message", CommandMode::Async, k_unpin_message, nullptr, nullptr},
    {"unsave_message", CommandMode::Async, k_unsave_message, nullptr, nullptr},
    {"update_channel", CommandMode::Async, k_update_channel, nullptr, nullptr},
    {"update_group", CommandMode::Async, k_update_group, nullptr, nullptr},
    {"update_user_profile", CommandMode::Async, k_update_user_profile, nullptr, nullptr},
    {"upload_group_emoji", CommandMode::Async, k_upload_group_emoji, nullptr, nullptr},
    {"upload_public_file", CommandMode::Async, k_upload_public_file, nullptr, nullptr},
    {"use_venlox_cloud", CommandMode::Async, k_use_venlox_cloud, nullptr, shell::use_venlox_cloud},
    {"verify_email_change", CommandMode::Async, k_verify_email_change, nullptr, nullptr},
    {"verify_otp", CommandMode::Async, k_verify_otp, nullptr, nullptr},
    {"verify_own_build", CommandMode::Async, k_verify_own_build, nullptr, nullptr},
    {"wipe_local_data", CommandMode::Async, k_wipe_local_data, nullptr, nullptr},
    {"write_clipboard_text", CommandMode::Async, k_write_clipboard_text, nullptr, shell::write_clipboard_text},
};

constexpr bool sorted_by_name() {
  for (std::size_t i = 1; i < std::size(kCommands); ++i) {
    if (!(kCommands[i - 1].name < kCommands[i].name)) return false;
  }
  return true;
}
static_assert(sorted_by_name(), "the command table must stay sorted by name for the lookup");

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

const CommandEntry* find_command(std::string_view name) {
  const auto it = std::lower_bound(std::begin(kCommands), std::end(kCommands), name,
                                   [](const CommandEntry& e, std::string_view n) { return e.name < n; });
  if (it == std::end(kCommands) || it->name != name) return nullptr;
  return &*it;
}

std::string_view managed_param_name(ManagedKind kind) {
  switch (kind) {
    case ManagedKind::AppState: return "state";
    case ManagedKind::PathScope: return "scope";
    case ManagedKind::PendingUpdate: return "pending";
    case ManagedKind::PendingJoinLink: return "pending_join_link";
    case ManagedKind::TrayState: return "tray";
    case ManagedKind::RevokeMediaOnExit: return "revoke_media_on_exit";
  }
  return "value";
}

}  // namespace venlox::commands
