#pragma once
// Bodies of the commands the desktop shell answers itself: diagnostics, media
// permissions, installation checks, the join link, staged attachments, the tray and the
// window. Each reads its parameters from the context the dispatcher decoded.
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_context.hpp"

namespace venlox::commands::shell {

Reply get_diagnostics(CommandContext& context);
// On the blocking pool: it reads the log and writes a file.
boost::asio::awaitable<Reply> save_diagnostics(CommandContext& context);

Reply get_media_permission_status(CommandContext& context);
Reply open_privacy_settings(CommandContext& context);
Reply set_revoke_media_on_exit(CommandContext& context);

Reply detect_managed_install(CommandContext& context);
Reply detect_read_only_location(CommandContext& context);

Reply take_join_link(CommandContext& context);
Reply discard_staged_attachment(CommandContext& context);
boost::asio::awaitable<Reply> stage_attachment(CommandContext& context);

Reply tray_set_close_to_tray(CommandContext& context);
Reply tray_set_enabled(CommandContext& context);
Reply tray_set_labels(CommandContext& context);
Reply tray_set_unread(CommandContext& context);
Reply tray_set_voice_state(CommandContext& context);

Reply hide_window(CommandContext& context);

boost::asio::awaitable<Reply> revoke_media_permissions(CommandContext& context);

boost::asio::awaitable<Reply> parse_join_link(CommandContext& context);
boost::asio::awaitable<Reply> join_server(CommandContext& context);
boost::asio::awaitable<Reply> use_venlox_cloud(CommandContext& context);
boost::asio::awaitable<Reply> choose_server(CommandContext& context);
boost::asio::awaitable<Reply> get_server(CommandContext& context);

// The client policy and the delivery service's reachability.
boost::asio::awaitable<Reply> check_client_policy(CommandContext& context);
boost::asio::awaitable<Reply> peek_client_policy(CommandContext& context);
boost::asio::awaitable<Reply> get_client_policy_status(CommandContext& context);
boost::asio::awaitable<Reply> ds_status(CommandContext& context);
// True when the delivery service revoked the device signed in now.
boost::asio::awaitable<Reply> is_current_device_revoked(CommandContext& context);

// The clipboard; no clipboard problem is ever an error, only an empty answer.
boost::asio::awaitable<Reply> read_clipboard_text(CommandContext& context);
boost::asio::awaitable<Reply> read_clipboard_files(CommandContext& context);
// Raw bytes (a JSON binary value): a PNG file, or none at all.
boost::asio::awaitable<Reply> read_clipboard_image(CommandContext& context);
boost::asio::awaitable<Reply> write_clipboard_text(CommandContext& context);
boost::asio::awaitable<Reply> app_handles_paste(CommandContext& context);

boost::asio::awaitable<Reply> pick_save_path(CommandContext& context);
boost::asio::awaitable<Reply> pick_open_paths(CommandContext& context);

}  // namespace venlox::commands::shell
