#pragma once
// Bodies of the commands the desktop shell answers itself: diagnostics, media
// permissions, installation checks, the join link, staged attachments, the tray and the
// window. Each receives its command's typed arguments (command_args.hpp).
#include <boost/asio/awaitable.hpp>

#include "venlox/commands/command_args.hpp"

namespace venlox::commands::shell {

Reply get_diagnostics(args::get_diagnostics context);
// On the blocking pool: it reads the log and writes a file.
boost::asio::awaitable<Reply> save_diagnostics(args::save_diagnostics context);

Reply get_media_permission_status(args::get_media_permission_status context);
Reply open_privacy_settings(args::open_privacy_settings context);
Reply set_revoke_media_on_exit(args::set_revoke_media_on_exit context);

Reply detect_managed_install(args::detect_managed_install context);
Reply detect_read_only_location(args::detect_read_only_location context);

Reply take_join_link(args::take_join_link context);
Reply discard_staged_attachment(args::discard_staged_attachment context);
boost::asio::awaitable<Reply> stage_attachment(args::stage_attachment context);

Reply tray_set_close_to_tray(args::tray_set_close_to_tray context);
Reply tray_set_enabled(args::tray_set_enabled context);
Reply tray_set_labels(args::tray_set_labels context);
Reply tray_set_unread(args::tray_set_unread context);
Reply tray_set_voice_state(args::tray_set_voice_state context);

Reply hide_window(args::hide_window context);

boost::asio::awaitable<Reply> revoke_media_permissions(args::revoke_media_permissions context);

boost::asio::awaitable<Reply> parse_join_link(args::parse_join_link context);
boost::asio::awaitable<Reply> join_server(args::join_server context);
boost::asio::awaitable<Reply> use_venlox_cloud(args::use_venlox_cloud context);
boost::asio::awaitable<Reply> choose_server(args::choose_server context);
boost::asio::awaitable<Reply> get_server(args::get_server context);

// The client policy and the delivery service's reachability.
boost::asio::awaitable<Reply> check_client_policy(args::check_client_policy context);
boost::asio::awaitable<Reply> peek_client_policy(args::peek_client_policy context);
boost::asio::awaitable<Reply> get_client_policy_status(args::get_client_policy_status context);
boost::asio::awaitable<Reply> ds_status(args::ds_status context);
// True when the delivery service revoked the device signed in now.
boost::asio::awaitable<Reply> is_current_device_revoked(args::is_current_device_revoked context);

// The clipboard; no clipboard problem is ever an error, only an empty answer.
boost::asio::awaitable<Reply> read_clipboard_text(args::read_clipboard_text context);
boost::asio::awaitable<Reply> read_clipboard_files(args::read_clipboard_files context);
// Raw bytes (a JSON binary value): a PNG file, or none at all.
boost::asio::awaitable<Reply> read_clipboard_image(args::read_clipboard_image context);
boost::asio::awaitable<Reply> write_clipboard_text(args::write_clipboard_text context);
boost::asio::awaitable<Reply> app_handles_paste(args::app_handles_paste context);

boost::asio::awaitable<Reply> pick_save_path(args::pick_save_path context);
boost::asio::awaitable<Reply> pick_open_paths(args::pick_open_paths context);

}  // namespace venlox::commands::shell
