/*
 * Holds the relay's state and the rules for changing it, free of network and file access: the
 * caller passes in the world, the parsed body and the current time. A link is opened as pending
 * with a challenge, is authorised to a guild or refused, and then takes a channel configuration
 * from whoever knows the verifier. Posted messages get rising sequence numbers, and pull_messages
 * hands them to configured links until they are acknowledged. The claim functions build the
 * redirect that carries a signed attestation. Functions that change the world report it in
 * RelayAnswer::changed, and callers must keep others out of the world meanwhile, as nothing here
 * locks.
 */
#include "venlox/discord_relay/relay_world.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/api/discord_attestation.hpp"
#include "venlox/api/rfc3339.hpp"
#include "venlox/crypto/ed25519.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/text/form_encoding.hpp"

namespace venlox::discord_relay {

namespace {

using nlohmann::json;

// Gives nothing for a body that is no object, a missing key or a value that is no string, so
// callers can pass a null body. An empty string does come through; callers that need text check
// for it.
std::optional<std::string> text_field(const json& body, const char* key) {
  if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return std::nullopt;
  return body[key].get<std::string>();
}

// A SHA-256 digest is 32 bytes, which makes 43 characters of unpadded base64url. Only length and
// alphabet are checked, and the claim nonce is held to the same form.
bool is_challenge(std::string_view text) {
  return text.size() == 43 && is_relay_id(text);
}

// The pointer leads into world.guilds and holds only until that vector changes, so it must not be
// kept beyond the current call.
const RelayGuild* find_guild(const RelayWorld& world, std::string_view id) {
  for (const auto& guild : world.guilds)
    if (guild.id() == id) return &guild;
  return nullptr;
}

// Seeding checks only that channels is an array, so each entry's shape is checked here before its
// id is read.
bool guild_has_channel(const RelayGuild& guild, std::string_view id) {
  if (!guild.channels.is_array()) return false;
  return std::any_of(guild.channels.begin(), guild.channels.end(), [&](const json& channel) {
    return channel.is_object() && channel.contains("id") && channel["id"].is_string() && channel["id"] == id;
  });
}

// Only a pending link runs out; once authorised or refused it stays. The limit itself counts as
// expired: a link created at 1000 is gone at 1000 + kLinkLifetimeMs.
bool expired(const RelayLink& link, std::int64_t now_ms) {
  return link.status == "pending" && now_ms - link.created_ms >= kLinkLifetimeMs;
}

// Builds a new object from the known fields, so extra keys in the request are not stored. since_ms
// must fit a signed 64-bit number: the parser stores 9223372036854775808 as unsigned, and reading
// it as signed would turn it negative, so it is refused.
std::optional<json> backfill_of(const json& value) {
  if (!value.is_object() || !value.contains("mode") || !value["mode"].is_string()) return std::nullopt;
  const std::string mode = value["mode"];
  if (mode == "all" || mode == "none") return json{{"mode", mode}};
  if (mode == "since" && value.contains("since_ms") && value["since_ms"].is_number_integer() &&
      (value["since_ms"].is_number_unsigned() ? value["since_ms"].get<std::uint64_t>() <= INT64_MAX : true)) {
    return json{{"mode", mode}, {"since_ms", value["since_ms"].get<std::int64_t>()}};
  }
  return std::nullopt;
}

// For a link already authorised to `guild`.
RelayAnswer store_config(RelayLink& link, const RelayGuild& guild, const json& body, std::int64_t now_ms) {
  if (!body.contains("channels") || !body["channels"].is_array()) return relay_refusal(400, "bad_request", "channels");
  // The new configuration is built and checked in locals. The link is first written to after the
  // last check, so a refused request leaves the earlier configuration in force.
  json channels = json::array();
  for (const auto& entry : body["channels"]) {
    const auto id = text_field(entry, "discord_channel_id");
    if (!id) return relay_refusal(400, "bad_request", "discord_channel_id");
    if (!guild_has_channel(guild, *id)) return relay_refusal(400, "unknown_channel", *id);
    // A mapping the bridge App could not post into is refused rather than kept.
    const auto mapped = text_field(entry, "venlox_channel_id");
    if (!mapped || mapped->empty()) return relay_refusal(400, "bad_request", "venlox_channel_id");
    channels.push_back(json{{"discord_channel_id", *id}, {"venlox_channel_id", *mapped}});
  }
  const auto backfill = body.contains("backfill") ? backfill_of(body["backfill"]) : std::nullopt;
  if (!backfill) return relay_refusal(400, "bad_request", "backfill");
  // A channel that was already configured keeps its joining time, and a new one gets the present.
  // With A set up at 1000 and then A and B at 5000, A stays at 1000 and B gets 5000, so a message
  // in B received at 3000 still goes by the history choice. A channel dropped and later added
  // again counts as new, because only the listed channels are carried over.
  std::map<std::string, std::int64_t> joined;
  for (const auto& entry : channels) {
    const std::string id = entry["discord_channel_id"];
    const auto kept = link.channel_joined_ms.find(id);
    joined[id] = kept != link.channel_joined_ms.end() ? kept->second : now_ms;
  }
  // channels is moved away here, so the loop above that reads it has to come first.
  link.config = json{{"channels", std::move(channels)}, {"backfill", *backfill}};
  link.configured_ms = now_ms;
  link.channel_joined_ms = std::move(joined);
  return RelayAnswer{.status = 200, .body = json{{"ok", true}}, .changed = true};
}

// The saved form of a link, read back by world_from_json. The id is stored inside the entry
// because links are saved as an array and the map key is rebuilt from it.
json link_to_json(const RelayLink& link) {
  return json{{"id", link.id},
              {"installation_id", link.installation_id},
              {"challenge", link.challenge},
              {"dev", link.dev},
              {"status", link.status},
              {"guild_id", link.guild_id ? json(*link.guild_id) : json(nullptr)},
              {"refusal", link.refusal},
              {"config", link.config},
              {"created_ms", link.created_ms},
              {"configured_ms", link.configured_ms},
              {"channel_joined_ms", link.channel_joined_ms},
              {"delivered_seq", link.delivered_seq}};
}

}  // namespace

// An empty result stands for a guild object without a text id; seed_guilds uses that to refuse
// such an entry.
std::string RelayGuild::id() const {
  return guild.is_object() && guild.contains("id") && guild["id"].is_string() ? guild["id"].get<std::string>()
                                                                               : std::string();
}

// changed is false, so kept does not save the world after a refusal. A refusal that does alter a
// link must set the flag itself, as authorize_link does.
RelayAnswer relay_refusal(unsigned status, std::string_view error, std::string_view message) {
  json body{{"error", error}};
  if (!message.empty()) body["message"] = message;
  return RelayAnswer{.status = status, .body = std::move(body), .changed = false};
}

// The alphabet is that of base64url, so is_challenge can build on this check. It has no dot, which
// authorize_link needs to split its state, and nothing that needs escaping in a URL. The explicit
// ranges keep the result independent of the locale.
bool is_relay_id(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The same transformation as PKCE's S256: the challenge is sent when the link is opened, and the
// verifier, revealed later, proves that the caller is the one who opened it.
std::string verifier_challenge(std::string_view verifier) {
  const auto digest = crypto::hash(crypto::HashAlg::Sha256, crypto::as_bytes(verifier));
  return api::base64url_encode_unpadded(digest);
}

// Used both for the world file and for the test view of the world. A field added here must also be
// read in world_from_json, or it is lost at the next start.
json world_to_json(const RelayWorld& world) {
  json guilds = json::array();
  for (const auto& guild : world.guilds) guilds.push_back(json{{"guild", guild.guild}, {"channels", guild.channels}});
  json links = json::array();
  for (const auto& [id, link] : world.links) links.push_back(link_to_json(link));
  json messages = json::array();
  for (const auto& m : world.messages) {
    messages.push_back(json{{"seq", m.seq}, {"guild_id", m.guild_id}, {"channel_id", m.channel_id},
                            {"message", m.message}, {"received_ms", m.received_ms}});
  }
  return json{{"guilds", std::move(guilds)},
              {"links", std::move(links)},
              {"messages", std::move(messages)},
              {"clock_offset_ms", world.clock_offset_ms},
              {"claim_as", world.claim_as ? json(*world.claim_as) : json(nullptr)},
              {"claim_fail", world.claim_fail ? json(*world.claim_fail) : json(nullptr)},
              {"authorize_fail", world.authorize_fail ? json(*world.authorize_fail) : json(nullptr)}};
}

// at() throws when a field is missing, while value() supplies a default for fields that older
// files lack; a wrong type throws in either case. The catch below turns all of this into an error
// text, and since the world is built in a local, no half-read one gets out.
std::expected<RelayWorld, std::string> world_from_json(const json& value) {
  try {
    RelayWorld world;
    for (const auto& guild : value.at("guilds"))
      world.guilds.push_back(RelayGuild{.guild = guild.at("guild"), .channels = guild.at("channels")});
    for (const auto& entry : value.at("links")) {
      RelayLink link{.id = entry.at("id").get<std::string>(),
                     .installation_id = entry.at("installation_id").get<std::string>(),
                     .challenge = entry.at("challenge").get<std::string>(),
                     .dev = entry.at("dev").get<bool>(),
                     .status = entry.at("status").get<std::string>(),
                     .guild_id = entry.at("guild_id").is_null() ? std::nullopt
                                                                : std::optional(entry.at("guild_id").get<std::string>()),
                     .refusal = entry.value("refusal", json()),
                     .config = entry.at("config"),
                     .created_ms = entry.at("created_ms").get<std::int64_t>(),
                     .configured_ms = entry.value("configured_ms", std::int64_t{0}),
                     .delivered_seq = entry.value("delivered_seq", std::int64_t{0}),
                     // A link kept before channels had their own time joined at its configuration.
                     .channel_joined_ms = entry.value("channel_joined_ms", std::map<std::string, std::int64_t>())};
      // The key is copied from link.id before link is moved from, as a pair builds its first
      // member before its second. If an id occurs twice, emplace keeps the first entry.
      world.links.emplace(link.id, std::move(link));
    }
    // A world kept before messages existed has none.
    for (const auto& entry : value.value("messages", json::array())) {
      world.messages.push_back(RelayMessage{.seq = entry.at("seq").get<std::int64_t>(),
                                            .guild_id = entry.at("guild_id").get<std::string>(),
                                            .channel_id = entry.at("channel_id").get<std::string>(),
                                            .message = entry.at("message"),
                                            .received_ms = entry.at("received_ms").get<std::int64_t>()});
    }
    world.clock_offset_ms = value.at("clock_offset_ms").get<std::int64_t>();
    // Worlds kept before the claim controls existed have neither.
    if (value.contains("claim_as") && !value["claim_as"].is_null()) world.claim_as = value["claim_as"].get<std::string>();
    if (value.contains("claim_fail") && !value["claim_fail"].is_null())
      world.claim_fail = value["claim_fail"].get<std::string>();
    if (value.contains("authorize_fail") && !value["authorize_fail"].is_null())
      world.authorize_fail = value["authorize_fail"].get<std::string>();
    return world;
  } catch (const json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

// Opening is repeatable: the same installation and challenge get the same link id back, so a
// client that missed the answer can ask again without creating a second link.
RelayAnswer open_link(RelayWorld& world, std::string_view installation_id, const json& body, std::int64_t now_ms,
                      const std::string& fresh_id) {
  if (!is_relay_id(installation_id)) return relay_refusal(404, "not_found", "no such installation");
  const auto challenge = text_field(body, "challenge");
  if (!challenge || !is_challenge(*challenge)) return relay_refusal(400, "bad_request", "challenge");
  if (body.contains("dev") && !body["dev"].is_boolean()) return relay_refusal(400, "bad_request", "dev");
  // value() throws on anything but an object; the challenge found above has already shown that
  // body is one.
  const bool dev = body.value("dev", false);
  for (const auto& [id, link] : world.links) {
    // An expired match is passed over, so the same challenge then opens a new link. A link already
    // authorised or refused is still returned, and a different "dev" in the repeat has no effect
    // on it.
    if (link.installation_id == installation_id && link.challenge == *challenge && !expired(link, now_ms)) {
      return RelayAnswer{.status = 200, .body = json{{"link_id", id}}, .changed = false};
    }
  }
  world.links[fresh_id] = RelayLink{.id = fresh_id,
                                    .installation_id = std::string(installation_id),
                                    .challenge = *challenge,
                                    .dev = dev,
                                    .status = "pending",
                                    .guild_id = std::nullopt,
                                    .config = nullptr,
                                    .created_ms = now_ms};
  return RelayAnswer{.status = 200, .body = json{{"link_id", fresh_id}}, .changed = true};
}

// Serves the three calls on an existing link. The verifier and installation are checked ahead of
// expiry and status, so a caller without the verifier learns nothing about how far the link has
// got.
RelayAnswer link_call(RelayWorld& world, std::string_view link_id, std::string_view call, const json& body,
                      std::int64_t now_ms) {
  const auto found = world.links.find(std::string(link_id));
  if (found == world.links.end()) return relay_refusal(404, "not_found", "no such link");
  RelayLink& link = found->second;
  const auto installation = text_field(body, "installation_id");
  const auto verifier = text_field(body, "verifier");
  if (!installation || !verifier) return relay_refusal(400, "bad_request", "installation_id and verifier");
  // The stored challenge is a hash, so the verifier is hashed and the results compared. The
  // installation must match too: the right verifier sent with another installation's id is
  // refused.
  if (*installation != link.installation_id || verifier_challenge(*verifier) != link.challenge) {
    return relay_refusal(403, "forbidden", "the verifier or installation does not match the link");
  }
  if (expired(link, now_ms)) return relay_refusal(410, "expired", "the link was not authorised within an hour");
  if (call == "unlink") {
    // link refers to the entry erased here and must not be used after this line.
    world.links.erase(found);
    return RelayAnswer{.status = 200, .body = json{{"ok", true}}, .changed = true};
  }
  // Null both for a link without a guild and for one whose guild is not in the world. Configuring
  // is refused in either case, and an authorised link is shown as pending.
  const RelayGuild* guild = link.guild_id ? find_guild(world, *link.guild_id) : nullptr;
  if (call == "config") {
    if (!guild) return relay_refusal(409, "not_authorized", "the bot was not added to a server yet");
    return store_config(link, *guild, body, now_ms);
  }
  if (link.status == "refused") {
    // Discord's page ended without the bot: the setup cannot go on, whatever is asked again.
    const std::string reason = link.refusal.value("error", std::string("access_denied"));
    // Reason and words are joined into one message: a refusal for want of a seeded guild reads
    // "no_guild: no server was seeded", while the error code stays "authorization_refused".
    const std::string words = link.refusal.value("message", std::string());
    return relay_refusal(409, "authorization_refused", words.empty() ? reason : reason + ": " + words);
  }
  if (link.status != "authorized" || !guild) return RelayAnswer{.status = 200, .body = json{{"status", "pending"}}};
  // The guild and channels come from the world, not from the link, so seeding a guild again shows
  // up in the next preview. config stays null until a configuration is stored.
  return RelayAnswer{.status = 200,
                     .body = json{{"status", link.status},
                                  {"guild", guild->guild},
                                  {"channels", guild->channels},
                                  {"config", link.config}}};
}

RelayAnswer seed_guilds(RelayWorld& world, const json& body) {
  if (!body.is_object() || !body.contains("guilds") || !body["guilds"].is_array()) {
    return relay_refusal(400, "bad_request", "guilds");
  }
  for (const auto& entry : body["guilds"]) {
    if (!entry.is_object() || !entry.contains("guild") || !entry.contains("channels")) {
      return relay_refusal(400, "bad_request", "guild and channels");
    }
    RelayGuild guild{.guild = entry["guild"], .channels = entry["channels"]};
    // id() is empty when the guild object has no text id, so this one test covers a missing id, a
    // wrong type and an empty string.
    if (guild.id().empty() || !guild.channels.is_array()) return relay_refusal(400, "bad_request", "guild id");
    auto same = std::find_if(world.guilds.begin(), world.guilds.end(),
                             [&](const RelayGuild& g) { return g.id() == guild.id(); });
    // A known guild is replaced where it stands and keeps its position, which matters because
    // authorize_link takes the first guild when none is named. Seeding A, B and then A again
    // leaves two guilds, with A still first.
    if (same != world.guilds.end()) *same = std::move(guild);
    else world.guilds.push_back(std::move(guild));
  }
  return RelayAnswer{.status = 200, .body = json{{"guilds", world.guilds.size()}}, .changed = true};
}

// Plays the end of Discord's page for one link. A decline in the body wins over a prepared
// failure, which wins over the lack of any guild; only then is a guild chosen.
RelayAnswer authorize_link(RelayWorld& world, const json& body, std::int64_t now_ms) {
  const auto state = text_field(body, "state");
  if (!state) return relay_refusal(400, "bad_request", "state");
  // state has the form installation.link. Neither id can contain a dot, so the first one is the
  // divider: "inst1.abc" gives installation "inst1" and link "abc".
  const auto dot = state->find('.');
  if (dot == std::string::npos) return relay_refusal(400, "bad_request", "state");
  const auto found = world.links.find(state->substr(dot + 1));
  // The installation half must belong to the link found, so a state pieced together from two links
  // matches nothing.
  if (found == world.links.end() || found->second.installation_id != state->substr(0, dot)) {
    return relay_refusal(404, "not_found", "no such link");
  }
  RelayLink& link = found->second;
  if (expired(link, now_ms)) return relay_refusal(410, "expired", "the link was not authorised within an hour");
  const auto refuse = [&link](std::string_view error, std::string_view message) {
    link.status = "refused";
    link.refusal = json{{"error", error}, {"message", message}};
    RelayAnswer answer = relay_refusal(409, error, message);
    // relay_refusal says nothing changed, but the link has just become refused, so the flag is set
    // by hand to have that saved.
    answer.changed = true;
    return answer;
  };
  if (const auto declined = text_field(body, "error")) {
    if (declined->empty()) return relay_refusal(400, "bad_request", "error");
    return refuse(*declined, "the bot was not added on Discord's page");
  }
  if (world.authorize_fail) {
    // exchange empties the field as it is read, so a prepared failure hits one authorisation and
    // the next goes through. It is used up only after the state and the expiry have passed their
    // checks.
    const std::string reason = *std::exchange(world.authorize_fail, std::nullopt);
    return refuse(reason, "the bot was not added on Discord's page");
  }
  if (world.guilds.empty()) return refuse("no_guild", "no server was seeded");
  const auto asked = text_field(body, "guild_id");
  const RelayGuild* guild = asked ? find_guild(world, *asked) : &world.guilds.front();
  if (!guild) return relay_refusal(404, "not_found", "no such guild");
  link.status = "authorized";
  // A link refused earlier may be authorised later, so the old refusal is cleared along with the
  // change of status.
  link.refusal = json();
  link.guild_id = guild->id();
  return RelayAnswer{.status = 200, .body = json{{"link_id", link.id}, {"guild_id", guild->id()}}, .changed = true};
}

namespace {

// Not empty, at most `longest` characters, ASCII digits only.
bool all_digits(std::string_view text, std::size_t longest) {
  // The length limit also guards number conversion: a text of at most five digits cannot overflow
  // in claim_return_port.
  return !text.empty() && text.size() <= longest &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Twenty digits is the length of the largest unsigned 64-bit number. Only the form is checked, not
// the value.
bool is_discord_user_id(std::string_view text) { return all_digits(text, 20); }

// A port in decimal: 1 to 65535, digits only.
std::optional<unsigned> claim_return_port(std::string_view text) {
  if (!all_digits(text, 5)) return std::nullopt;
  const unsigned port = static_cast<unsigned>(std::stoul(std::string(text)));
  // Five digits reach up to 99999, so the range still needs a test: "65535" passes, "65536" and
  // "0" do not. Leading zeros are accepted, so "00080" gives 80.
  if (port == 0 || port > 65535) return std::nullopt;
  return port;
}

}  // namespace

// Used to check a message when it is posted and again to compare it with since_ms, so both steps
// read timestamps the same way.
std::optional<std::int64_t> discord_time_ms(std::string_view text) {
  auto parsed = api::parse_rfc3339_millis(text);
  if (!parsed) return std::nullopt;
  return parsed->time_since_epoch().count();
}

RelayAnswer post_discord_message(RelayWorld& world, const json& body, std::int64_t now_ms) {
  const auto guild_id = text_field(body, "guild_id");
  const auto channel_id = text_field(body, "channel_id");
  if (!guild_id || !channel_id) return relay_refusal(400, "bad_request", "guild_id and channel_id");
  const RelayGuild* guild = find_guild(world, *guild_id);
  if (!guild) return relay_refusal(404, "not_found", "no such guild");
  if (!guild_has_channel(*guild, *channel_id)) return relay_refusal(404, "not_found", "no such channel");
  // A missing message or author becomes null, and text_field finds nothing in null, so the one
  // condition below covers every missing part.
  const json message = body.is_object() && body.contains("message") ? body["message"] : json();
  const json author = message.is_object() && message.contains("author") ? message["author"] : json();
  const auto timestamp = text_field(message, "timestamp");
  if (!text_field(message, "id") || !text_field(author, "id") || !text_field(author, "username") ||
      !text_field(message, "content") || !timestamp || !discord_time_ms(*timestamp)) {
    return relay_refusal(400, "bad_request", "message: id, author {id, username}, content, timestamp");
  }
  // Numbers start at 1 and follow the last message, so the list stays sorted by seq. A
  // delivered_seq of 0 therefore lies before the first message.
  const std::int64_t seq = world.messages.empty() ? 1 : world.messages.back().seq + 1;
  // received_ms is the relay's own, possibly shifted time, not the timestamp inside the message.
  // backfill_admits sets it against the time the channel joined.
  world.messages.push_back(RelayMessage{
      .seq = seq, .guild_id = *guild_id, .channel_id = *channel_id, .message = message, .received_ms = now_ms});
  return RelayAnswer{.status = 200, .body = json{{"seq", seq}}, .changed = true};
}

namespace {

// Whether the link's history choice lets a message through: one that reached the relay after
// its channel joined the configuration always goes; an earlier one by the choice.
bool backfill_admits(const RelayLink& link, const RelayMessage& message) {
  const auto joined = link.channel_joined_ms.find(message.channel_id);
  // A link without a joining time for this channel falls back to the time of its configuration. A
  // message received in the very millisecond of joining counts as new and goes through.
  if (message.received_ms >= (joined != link.channel_joined_ms.end() ? joined->second : link.configured_ms)) return true;
  // Needs a stored configuration: pull_messages skips links whose config is null, and store_config
  // writes "backfill" and "channels" together.
  const json& backfill = link.config["backfill"];
  const std::string mode = backfill.value("mode", "none");
  if (mode == "all") return true;
  if (mode != "since") return false;
  // "since" compares the time the message was written, not when it reached the relay. With
  // since_ms 2000, one written at 2000 goes through and one written at 1999 does not.
  const auto written = discord_time_ms(message.message.value("timestamp", ""));
  return written && *written >= backfill.value("since_ms", std::int64_t{0});
}

// If a Discord channel is listed twice, the first mapping is used. Nothing is returned for a
// channel outside the configuration, and the message is then left out for that link.
std::optional<std::string> mapped_channel(const RelayLink& link, std::string_view discord_channel_id) {
  for (const auto& entry : link.config["channels"]) {
    if (entry.value("discord_channel_id", "") == discord_channel_id) return entry.value("venlox_channel_id", "");
  }
  return std::nullopt;
}

}  // namespace

RelayAnswer set_claim_as(RelayWorld& world, const json& body) {
  const auto user = text_field(body, "discord_user_id");
  if (!user || !is_discord_user_id(*user)) return relay_refusal(400, "bad_request", "discord_user_id");
  world.claim_as = *user;
  // claim_start_location looks at claim_fail first, so choosing a user has to clear it or the
  // claims would go on failing.
  world.claim_fail.reset();
  return RelayAnswer{.status = 200, .body = json{{"ok", true}}, .changed = true};
}

// Prepares a failure for the next authorisation only; authorize_link clears it when it uses it.
RelayAnswer set_authorize_fail(RelayWorld& world, const json& body) {
  const auto error = text_field(body, "error");
  if (!error || error->empty()) return relay_refusal(400, "bad_request", "error");
  world.authorize_fail = *error;
  return RelayAnswer{.status = 200, .body = json{{"ok", true}}, .changed = true};
}

// Unlike the authorisation failure, this one stays in force for each claim until set_claim_as
// clears it.
RelayAnswer set_claim_fail(RelayWorld& world, const json& body) {
  const auto error = text_field(body, "error");
  if (!error || error->empty()) return relay_refusal(400, "bad_request", "error");
  world.claim_fail = *error;
  return RelayAnswer{.status = 200, .body = json{{"ok", true}}, .changed = true};
}

std::string claim_payload_text(std::string_view discord_user_id, std::string_view nonce, std::int64_t iat_ms) {
  const api::DiscordAttestationPayload payload{.v = 1,
                                               .kid = std::string(kClaimKeyId),
                                               .discord_user_id = std::string(discord_user_id),
                                               .n = std::string(nonce),
                                               .iat = iat_ms};
  return api::to_wire_json(payload).dump();
}

// The result is the payload and its signature, each in base64url, joined by a dot. The exact
// payload text is both signed and sent, so a verifier can check the bytes it receives without
// rebuilding the JSON. An empty string means that signing failed.
std::string claim_attestation(std::string_view payload, std::span<const std::uint8_t> seed) {
  crypto::Bytes signed_bytes(kClaimAttestationContext.begin(), kClaimAttestationContext.end());
  // The zero byte marks where the context ends and the payload begins. A verifier has to put
  // together the same bytes: context, zero, payload.
  signed_bytes.push_back(0);
  signed_bytes.insert(signed_bytes.end(), payload.begin(), payload.end());
  auto signature = crypto::ed25519_sign(seed, signed_bytes);
  if (!signature) return {};
  return api::base64url_encode_unpadded(crypto::as_bytes(payload)) + "." + api::base64url_encode_unpadded(*signature);
}

std::expected<std::string, RelayAnswer> claim_start_location(const RelayWorld& world, std::string_view query,
                                                             std::span<const std::uint8_t> seed, std::int64_t now_ms) {
  std::optional<std::string> nonce;
  std::optional<std::string> ret;
  for (auto& [key, value] : text::form_pairs(query)) {
    // The first value of each key counts; later repeats are ignored.
    if (key == "n" && !nonce) nonce = std::move(value);
    else if (key == "ret" && !ret) ret = std::move(value);
  }
  // Without a valid port there is nowhere to send the browser, so a bad ret or n is answered
  // directly with a 400. The later claim failures travel in the redirect instead.
  const auto port = ret ? claim_return_port(*ret) : std::nullopt;
  if (!port) return std::unexpected(relay_refusal(400, "bad_request", "ret"));
  if (!nonce || !is_challenge(*nonce)) return std::unexpected(relay_refusal(400, "bad_request", "n"));
  // The callback hands the nonce back, as the listener recognises its own claim's return by it.
  const std::string callback = fmt::format("http://127.0.0.1:{}/discord-claim?n={}", *port, *nonce);
  // The error is free text from the control and must be encoded to stay one query value. The nonce
  // needs no encoding, as is_challenge has limited it to characters that are plain in a URL.
  if (world.claim_fail) return fmt::format("{}&error={}", callback, text::percent_encode(*world.claim_fail));
  // With no user chosen, the claim ends as if it had been declined.
  if (!world.claim_as) return callback + "&error=access_denied";
  // The attestation names the nonce it was asked for: only that sign-in's client accepts it.
  const std::string attestation = claim_attestation(claim_payload_text(*world.claim_as, *nonce, now_ms), seed);
  // A signing failure is the relay's own, so it is reported as a 500 and not passed to the
  // callback.
  if (attestation.empty()) return std::unexpected(relay_refusal(500, "signing", "the claim key"));
  return fmt::format("{}&attestation={}", callback, attestation);
}

// Pulling does not mark anything as delivered; only acks do. With delivered_seq 3, messages 3, 4
// and 5 and a limit of 1, a pull gives 4 and goes on giving 4 until it is acknowledged, after
// which 5 follows.
RelayAnswer pull_messages(RelayWorld& world, std::string_view installation_id, const json& body) {
  // Read before the acks change anything: a refused pull changes nothing.
  std::optional<std::size_t> limit;
  if (body.is_object() && body.contains("limit")) {
    const json& asked = body["limit"];
    // A whole number above zero, however the reader stored it (signed or not).
    if (!asked.is_number_integer() || asked.get<std::int64_t>() <= 0) return relay_refusal(400, "bad_request", "limit");
    // Where size_t is narrower than 64 bits, min caps the value instead of letting the cast cut
    // off its upper bits.
    limit = static_cast<std::size_t>(std::min<std::uint64_t>(asked.get<std::uint64_t>(), SIZE_MAX));
  }
  bool changed = false;
  if (body.is_object() && body.contains("acks")) {
    if (!body["acks"].is_object()) return relay_refusal(400, "bad_request", "acks");
    for (const auto& [link_id, seq] : body["acks"].items()) {
      if (!seq.is_number_integer()) return relay_refusal(400, "bad_request", "acks");
      const auto found = world.links.find(link_id);
      // Acks for unknown links, such as ones unlinked in the meantime, or for another
      // installation's links are skipped, and the rest of the pull goes on.
      if (found == world.links.end() || found->second.installation_id != installation_id) continue;
      // The mark only moves forward, so a late or repeated ack cannot bring back delivered
      // messages: after 7, an ack of 5 does nothing.
      if (seq.get<std::int64_t>() > found->second.delivered_seq) {
        found->second.delivered_seq = seq.get<std::int64_t>();
        changed = true;
      }
    }
  }
  json out = json::array();
  // The limit counts entries, not messages: one message that goes to two links takes two places.
  // Without a limit this is always false.
  const auto full = [&] { return limit && out.size() == *limit; };
  // Messages run in order of seq, so a limit cuts off the newest ones and acknowledging what was
  // returned does not skip the others.
  for (const auto& message : world.messages) {
    if (full()) break;
    for (const auto& [id, link] : world.links) {
      if (full()) break;
      // An unset guild_id compares unequal to any string, so a link that was never authorised
      // drops out here. The null test on config must come before backfill_admits and
      // mapped_channel, which read inside it.
      if (link.installation_id != installation_id || link.config.is_null() || link.guild_id != message.guild_id) continue;
      if (message.seq <= link.delivered_seq || !backfill_admits(link, message)) continue;
      const auto venlox_channel = mapped_channel(link, message.channel_id);
      if (!venlox_channel) continue;
      out.push_back(json{{"seq", message.seq},
                         {"link_id", id},
                         {"discord_channel_id", message.channel_id},
                         {"venlox_channel_id", *venlox_channel},
                         {"message", message.message}});
    }
  }
  // changed is true only if an ack moved a mark, so a plain pull does not rewrite the world file.
  return RelayAnswer{.status = 200, .body = json{{"messages", std::move(out)}}, .changed = changed};
}

}  // namespace venlox::discord_relay
