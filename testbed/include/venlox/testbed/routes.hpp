#pragma once
// Where every endpoint is registered: one function per area, all called from
// register_all_routes. Adding an endpoint means adding a handler to its area.
#include <string_view>

#include "venlox/testbed/route_table.hpp"

namespace venlox::testbed {

void register_all_routes(RouteTable& routes);

// GET /v1/health
void register_health_routes(RouteTable& routes);
// The /_test/ controls: request log, echo, overrides, delays, drops, store-then-fail.
void register_test_routes(RouteTable& routes);
// The delivery service, one function per area (device-signed and session endpoints).
void register_auth_routes(RouteTable& routes);
// Sign-in without a device key: one-time codes, the account probe, the identity's creation;
// and GET /_test/mail, the mail spool.
void register_sign_in_routes(RouteTable& routes);
void register_device_cert_routes(RouteTable& routes);
void register_directory_routes(RouteTable& routes);
// Custom emoji: the stored-object query, create, remove and the collection of unused pictures.
void register_emoji_routes(RouteTable& routes);
void register_mls_routes(RouteTable& routes);
// The account keys users publish (account_key_routes.cpp).
void register_account_key_routes(RouteTable& routes);
// Enrollment requests, their approval and rejection, and the account's security log.
void register_enrollment_routes(RouteTable& routes);
void register_link_routes(RouteTable& routes);
void register_recovery_routes(RouteTable& routes);
// Key packages: publication, the stock read, claims.
void register_key_package_routes(RouteTable& routes);
// Commit submission with its Welcomes; the welcomes waiting for a device.
void register_welcome_routes(RouteTable& routes);
// The published GroupInfo of each group.
void register_group_info_routes(RouteTable& routes);
void register_message_routes(RouteTable& routes);
void register_relay_routes(RouteTable& routes);
// Group invites and join requests; invite links.
void register_invite_routes(RouteTable& routes);
void register_invite_link_routes(RouteTable& routes);
// Each user's sealed blob of read positions: fetched by any of the user's devices, replaced whole.
void register_read_cursor_routes(RouteTable& routes);
void register_verification_routes(RouteTable& routes);
void register_push_routes(RouteTable& routes);
void register_file_keystate_routes(RouteTable& routes);
// Pin keystates and pins.
void register_pin_routes(RouteTable& routes);
// Each user's vault of sealed notes.
void register_vault_routes(RouteTable& routes);
// History copies between two devices of one account (history_transfer_routes.cpp).
void register_history_transfer_routes(RouteTable& routes);
// A group's bots: the read, the deletion (bot_routes.cpp); their hosts' revocation goes
// through /v1/devices/revoke.
void register_bot_routes(RouteTable& routes);
// The Apps of a group's bots: the read, an admin's approval, a host's report (bot_app_routes.cpp).
void register_bot_app_routes(RouteTable& routes);
// Bot hosts opening and polling pairing requests; admins finding them, creating bots and
// approving hosts (bot_pairing_routes.cpp).
void register_bot_pairing_routes(RouteTable& routes);
// Channels, channel categories and their order, channel mutes; per-group aliases.
void register_channel_routes(RouteTable& routes);
void register_alias_routes(RouteTable& routes);
// Groups: creation, settings, deletion, roles, removal, leaving, the look-up by slug.
void register_group_routes(RouteTable& routes);
// Direct-message channels, blocks and abuse reports.
void register_dm_routes(RouteTable& routes);
// A user's own profile (handle, display name, photo) and synchronised preferences.
void register_profile_routes(RouteTable& routes);
// The /_test/ds/ controls that fill and read back the delivery service's world.
void register_ds_test_routes(RouteTable& routes);
// /v1/r2/presign, /v1/attachments/format and /claim, and /_test/ds/attachment-state.
void register_attachment_routes(RouteTable& routes);
// The web site's controls on the service's ports: POST /_test/web/pages, DELETE
// /_test/web/pages, GET and DELETE /_test/web/requests.
void register_web_site_controls(RouteTable& routes);
// The web site's own port: every GET or HEAD answered from its pages.
void register_web_site_pages(RouteTable& routes);
// The file host's controls on the service's ports: POST /_test/files/put, DELETE
// /_test/files, GET and DELETE /_test/files/requests.
void register_file_host_controls(RouteTable& routes);
// The content host's release documents and packages (GET /releases/<name>) and the control
// that stores them (POST /_test/releases).
void register_release_routes(RouteTable& routes);
void register_relay_directory_routes(RouteTable& routes);
// The stand-in transparency log's documents under /tlog and its /_test/tlog controls.
void register_tlog_routes(RouteTable& routes);
// Appends an account-key leaf when the user's identity key is new or was replaced.
void log_account_identity(ServerState& state, std::string_view user_id);
// A head over every tree that grew since its last one (the periodic publish).
void publish_every_tree(ServerState& state);

}  // namespace venlox::testbed
