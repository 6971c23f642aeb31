#pragma once
// A group's Discord bridge setup on this device. An admin begins it in a channel the group's
// bridge bot reads: a fresh link verifier stays in the stored session and only its challenge
// goes out, in a setup command that mentions the bot. The bot answers the command with a reply
// carrying Discord's authorisation link, whose "state" names the relay's installation and
// link; the status command picks those up. Only the device that began holds the verifier, so
// only it can finish the setup at the relay.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/api/json.hpp"
#include "venlox/api/rfc3339.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/app_manifest/manifest.hpp"
#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/secret_text.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/groups/groups.hpp"

namespace venlox::engine::discord_bridge {

inline constexpr std::string_view kSessionKeyPrefix = "discord_bridge_session:";
inline constexpr std::string_view kBridgeAppName = "discord-bridge";
// Discord's OAuth2 authorisation page; a reply's link must begin with exactly this.
inline constexpr std::string_view kAuthorizePrefix = "https://discord.com/oauth2/authorize?";

struct StoredSession {
  core::SecretText verifier;  // never shown, never logged; only in relay request bodies
  std::string channel_id;
  std::string command_message_id;
  std::string bot_user_id;
  std::optional<std::string> installation_id;
  std::optional<std::string> link_id;
  std::optional<std::string> authorize_url;
  std::optional<std::string> guild_name;
  bool configured = false;
  std::string started_at;

  StoredSession clone() const;
};

const api::WireRecord<StoredSession>& wire_record(std::type_identity<StoredSession>);

struct BridgeBot {
  std::string user_id;
  std::string username;
  std::vector<app_manifest::ChannelGrant> channels;
};

struct LinkVerifier {
  core::SecretText verifier;  // 43 base64url characters of 32 random bytes
  std::string challenge;      // base64url(SHA-256(verifier)), 43 characters
};

struct AuthorizeLink {
  std::string url;  // the parsed link's standard serialisation
  std::string installation_id;
  std::string link_id;
  friend bool operator==(const AuthorizeLink&, const AuthorizeLink&) = default;
};

// The challenge of a verifier: base64url without padding of its SHA-256.
std::string link_challenge(std::string_view verifier);
core::CoreResult<LinkVerifier> new_link_verifier();

// When a session started: RFC 3339 in UTC to the second, a fraction of 3, 6 or 9 digits only
// when the instant has one (as few as hold it exactly), and "+00:00".
std::string session_started_at(api::UtcNanos now);

// "/discord @<username> link <challenge>", and " dev" off the default deployment.
std::string bridge_command_text(std::string_view bot_username, std::string_view challenge, bool development);

// The first Discord authorisation link in a message text whose "state" is
// "<installation id>.<link id>"; none when no token is one.
std::optional<AuthorizeLink> parse_authorize_link(std::string_view text);

// The stored form (compact, keys in field order, absent fields null) and its strict reading:
// none for a value that does not read (a missing required key, a key twice, a wrong type).
std::string session_json_text(const StoredSession& session);
std::optional<StoredSession> read_session_json(std::string_view text);

// {"state","channelId","commandMessageId","linkId","authorizeUrl","guildName","startedAt"}
api::ordered_json session_view(const StoredSession& session);
// {"userId","username","channels":[{"id","name"}]}
api::ordered_json bridge_bot_json(const BridgeBot& bot);

// The kv row of a group's session, on an open connection.
core::CoreResult<std::optional<StoredSession>> load_session_row(core::db::Connection& db, std::string_view group_id);
core::CoreResult<void> store_session_row(core::db::Connection& db, std::string_view group_id,
                                         const StoredSession& session);
// The first reply of the session's bot to its command message, in the session's channel and
// not deleted, that carries an authorisation link, oldest first.
core::CoreResult<std::optional<AuthorizeLink>> find_bot_link(core::db::Connection& db, const StoredSession& session);

// Through the state's database slot; `not_signed_in` while no account database is open.
boost::asio::awaitable<core::CoreResult<std::optional<StoredSession>>> load_bridge_session(
    std::shared_ptr<core::AppState> state, std::string group_id);
boost::asio::awaitable<core::CoreResult<void>> store_bridge_session(std::shared_ptr<core::AppState> state,
                                                                    std::string group_id, StoredSession session);
// Stores a session read before a relay request only while the group's row is still that same
// setup (its link and its start), so a begin, a reset or an unlink made meanwhile is never
// written over; false when it was not stored. Takes the group's session lock around the write.
boost::asio::awaitable<core::CoreResult<bool>> store_bridge_session_if_current(std::shared_ptr<core::AppState> state,
                                                                               std::string group_id,
                                                                               StoredSession session);

// The group's record from the user's groups when the user is its admin; `not_group_member`,
// or `group_admin_only` with "only group admins can bring in a Discord server".
boost::asio::awaitable<core::CoreResult<groups::GroupWithChannels>> require_bridge_admin(
    std::shared_ptr<core::AppState> state, std::string user_id, std::string group_id);

// The group's first verified App named "discord-bridge" whose bot is a member with a username.
boost::asio::awaitable<core::CoreResult<std::optional<BridgeBot>>> find_bridge_bot(std::shared_ptr<core::AppState> state,
                                                                                   std::string user_id,
                                                                                   std::string group_id);

// Posts the setup command in the channel and keeps a new session; the session's view.
boost::asio::awaitable<core::CoreResult<api::ordered_json>> discord_bridge_begin(std::shared_ptr<core::AppState> state,
                                                                                 std::string group_id,
                                                                                 std::string channel_id);
// {"bot": bot or null, "session": view or null}; while the session waits, the bot's replies
// are looked through for its link, which is then kept.
boost::asio::awaitable<core::CoreResult<api::ordered_json>> discord_bridge_status(std::shared_ptr<core::AppState> state,
                                                                                  std::string group_id);

}  // namespace venlox::engine::discord_bridge
