#pragma once
// The stand-in Discord relay's world and the rules its routes answer by, apart from the
// wire: the Discord servers (guilds) the controls seeded, in Discord's own JSON form; the
// installations of the bridge App; and the links a setup opens. A link knows the challenge
// of the setup's verifier and its installation, and only a caller who shows both (the
// verifier whose base64url SHA-256 is the challenge, and the owning installation) may read
// or change it. A link not yet authorised expires an hour after it was opened, by the
// relay's own clock. Every function here is pure over the world and the time given.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace venlox::discord_relay {

// How long a link waits for the admin to add the bot on Discord's page.
inline constexpr std::int64_t kLinkLifetimeMs = 60 * 60 * 1000;
// The page the bridge App's reply links to, and the bot's client id on it.
inline constexpr std::string_view kAuthorizePage = "https://discord.com/oauth2/authorize";

struct RelayLink {
  std::string id;
  std::string installation_id;
  std::string challenge;
  bool dev = false;
  // "pending" until authorised, then "authorized"; "refused" when Discord's page ended without
  // adding the bot, with Discord's reason in `refusal` ({error, message}).
  std::string status = "pending";
  std::optional<std::string> guild_id;
  nlohmann::json refusal;
  nlohmann::json config;  // null until a configuration was stored
  std::int64_t created_ms = 0;
  std::int64_t configured_ms = 0;   // when the configuration was last stored
  std::int64_t delivered_seq = 0;   // the bridge App took every message up to this one
  // By Discord channel: when it first joined the configuration (kept while it stays mapped).
  // What arrived after that is never history, whatever later configuration came.
  std::map<std::string, std::int64_t> channel_joined_ms;
};

// A message of a Discord channel, in Discord's form, as the relay received it from Discord.
struct RelayMessage {
  std::int64_t seq = 0;  // the relay's own order of arrival
  std::string guild_id;
  std::string channel_id;
  nlohmann::json message;  // {id, author {id, username, global_name, bot}, content, timestamp, ...}
  std::int64_t received_ms = 0;
};

struct RelayGuild {
  nlohmann::json guild;     // Discord's description of the server ({"id", "name", ...})
  nlohmann::json channels;  // Discord's list of its channels
  std::string id() const;
};

struct RelayWorld {
  std::vector<RelayGuild> guilds;  // in the order they were first seeded
  std::map<std::string, RelayLink> links;
  std::vector<RelayMessage> messages;
  std::int64_t clock_offset_ms = 0;  // the relay's clock: the system's plus this
  // How the next claim sign-ins end: the Discord account that signs in, or the reason the
  // sign-in fails (which wins while set). Neither: the user declined ("access_denied").
  std::optional<std::string> claim_as;
  std::optional<std::string> claim_fail;
  // The reason the next authorisation on Discord's page ends without the bot, when set.
  std::optional<std::string> authorize_fail;
};

// One answer: a status and a JSON body.
struct RelayAnswer {
  unsigned status = 200;
  nlohmann::json body;
  bool changed = false;  // the world changed and must be kept before the answer leaves
};

RelayAnswer relay_refusal(unsigned status, std::string_view error, std::string_view message = {});

nlohmann::json world_to_json(const RelayWorld& world);
std::expected<RelayWorld, std::string> world_from_json(const nlohmann::json& value);

// 1 to 64 characters of ASCII letters, digits, '-' and '_'.
bool is_relay_id(std::string_view text);
// base64url without padding of SHA-256 over the verifier's bytes.
std::string verifier_challenge(std::string_view verifier);

// POST /v1/installations/{id}/links {challenge, dev}: {link_id}. The same installation and
// challenge give the same link again while it lives, so a bridge App that retries after a
// crash gets the link it already announced.
RelayAnswer open_link(RelayWorld& world, std::string_view installation_id, const nlohmann::json& body,
                      std::int64_t now_ms, const std::string& fresh_id);

// POST /v1/links/{id}/preview, /config and /unlink with {installation_id, verifier, ...}.
RelayAnswer link_call(RelayWorld& world, std::string_view link_id, std::string_view call, const nlohmann::json& body,
                      std::int64_t now_ms);

// /_test/discord/post {guild_id, channel_id, message}: a message written on Discord in a channel
// of a seeded guild (id, author {id, username, ...}, content and timestamp required).
RelayAnswer post_discord_message(RelayWorld& world, const nlohmann::json& body, std::int64_t now_ms);

// POST /v1/installations/{id}/pull {acks?: {<link id>: seq}, limit?: n}: the bridge App first confirms what
// it posted, then takes what waits for it: for each configured link of the installation, the
// messages of its mapped channels after what it confirmed, each with the group channel it goes
// to; messages from before the configuration only as its history choice allows ("all" every
// one, "since" those written since then, "none" none). {"messages": [{seq, link_id,
// discord_channel_id, venlox_channel_id, message}]}, oldest first, at most `limit` (a positive
// integer; every one without it).
RelayAnswer pull_messages(RelayWorld& world, std::string_view installation_id, const nlohmann::json& body);

// Discord's ISO 8601 timestamp in Unix milliseconds; none when it does not read.
std::optional<std::int64_t> discord_time_ms(std::string_view text);

// /_test/discord/seed {guilds: [{guild, channels}]}: each guild added, or replaced by id.
RelayAnswer seed_guilds(RelayWorld& world, const nlohmann::json& body);
// /_test/discord/authorize {state: "<installation>.<link>", guild_id?, error?}: the admin added
// the bot to that guild (default: the first seeded) on Discord's page; with `error` (Discord's
// reason, e.g. "access_denied") the admin left the page without adding it. When no server was
// seeded, the admin had none to choose and the page ended with "no_guild". A refused link
// stays refused: its preview answers 409 `authorization_refused` with the reason.
RelayAnswer authorize_link(RelayWorld& world, const nlohmann::json& body, std::int64_t now_ms);

// The claim attestation key's id, and its signature's context.
inline constexpr std::string_view kClaimKeyId = "dev-1";
inline constexpr std::string_view kClaimAttestationContext = "venlox-discord-claim-attestation-v1";

// /_test/discord/authorize-fail {error}: the next authorisation ends without the bot, with that
// (non-empty) reason, as if the admin had left Discord's page.
RelayAnswer set_authorize_fail(RelayWorld& world, const nlohmann::json& body);

// /_test/discord/claim-as {discord_user_id}: 1 to 20 digits; clears a set failure.
RelayAnswer set_claim_as(RelayWorld& world, const nlohmann::json& body);
// /_test/discord/claim-fail {error}: a non-empty reason.
RelayAnswer set_claim_fail(RelayWorld& world, const nlohmann::json& body);

// The compact payload {"v":1,"kid","discord_user_id","n","iat"} and its attestation text:
// base64url(payload) "." base64url(Ed25519 over the context, a zero byte and the payload).
std::string claim_payload_text(std::string_view discord_user_id, std::string_view nonce, std::int64_t iat_ms);
std::string claim_attestation(std::string_view payload, std::span<const std::uint8_t> seed);

// GET /claim/start?n=<43 base64url characters>&ret=<port>: where the browser goes next,
// always http://127.0.0.1:<ret>/discord-claim with the nonce handed back ("n") and the
// attestation or the error after it; a refusal
// (400) for a nonce or a port that is not one.
std::expected<std::string, RelayAnswer> claim_start_location(const RelayWorld& world, std::string_view query,
                                                             std::span<const std::uint8_t> seed, std::int64_t now_ms);

}  // namespace venlox::discord_relay
