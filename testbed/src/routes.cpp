/*
 * Fills the testbed's route table by handing it to one registration function per area, and defines
 * the health route itself. Server::start runs this once, before it begins accepting connections.
 * The web site's pages are not among these, as they have a separate table.
 */
#include "venlox/testbed/routes.hpp"

#include "venlox/testbed/deployment.hpp"
#include "venlox/testbed/server_state.hpp"

namespace venlox::testbed {

// The order of these calls counts only where two routes could answer the same request:
// RouteTable::find takes the first added among equal literals, and the first added among patterns
// that match. A new area's function must be called here to be served on the API ports.
void register_all_routes(RouteTable& routes) {
  register_health_routes(routes);
  register_test_routes(routes);
  register_ds_test_routes(routes);
  register_auth_routes(routes);
  register_sign_in_routes(routes);
  register_device_cert_routes(routes);
  register_directory_routes(routes);
  register_mls_routes(routes);
  register_account_key_routes(routes);
  register_enrollment_routes(routes);
  register_link_routes(routes);
  register_recovery_routes(routes);
  register_key_package_routes(routes);
  register_welcome_routes(routes);
  register_group_info_routes(routes);
  register_message_routes(routes);
  register_attachment_routes(routes);
  register_emoji_routes(routes);
  register_relay_routes(routes);
  register_relay_directory_routes(routes);
  register_read_cursor_routes(routes);
  register_verification_routes(routes);
  register_push_routes(routes);
  register_file_keystate_routes(routes);
  register_pin_routes(routes);
  register_vault_routes(routes);
  register_history_transfer_routes(routes);
  register_bot_routes(routes);
  register_bot_app_routes(routes);
  register_bot_pairing_routes(routes);
  register_channel_routes(routes);
  register_alias_routes(routes);
  register_profile_routes(routes);
  register_group_routes(routes);
  register_dm_routes(routes);
  register_invite_routes(routes);
  register_invite_link_routes(routes);
  register_deployment_routes(routes);
  register_web_site_controls(routes);
  register_file_host_controls(routes);
  register_tlog_routes(routes);
  register_release_routes(routes);
}

void register_health_routes(RouteTable& routes) {
  // Needs no sign-in and reads no state, so an answer shows only that the request pipeline is
  // running.
  routes.add("GET", "/v1/health", [](const Request&, ServerState&) {
    return json_response(200, {{"ok", true}});
  });
}

}  // namespace venlox::testbed
