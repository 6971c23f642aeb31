/*
 * Sets up the link between a group and a Discord server by sending the group's bridge bot a
 * command and then looking for an authorize link in its reply. discord_bridge_begin checks the
 * member, the bot and the channel, sends a command carrying the hash of a fresh secret, and stores
 * a session as JSON in the group's kv row. discord_bridge_status loads that row, scans the bot's
 * replies while no link is known, and writes a found link back. Both take the group's lock first
 * and the database lock second. The secret stays in the row and is left out of the views returned
 * to callers.
 */
#include "venlox/engine/discord_bridge/setup_session.hpp"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/api/rfc3339.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/core/http_status.hpp"
#include "venlox/core/net/url_reading.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/session_slots.hpp"
#include "venlox/crypto/error.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/engine/bots/apps.hpp"
#include "venlox/engine/groups/membership.hpp"
#include "venlox/engine/outbox/send_message.hpp"
#include "venlox/engine/stores/message_store/listed_reads.hpp"
#include "venlox/text/form_encoding.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::engine::discord_bridge {

namespace asio = boost::asio;

namespace {

using api::field;
using api::WireField;

constexpr std::string_view kBridgeAdminOnly = "only group admins can bring in a Discord server";
constexpr std::string_view kAuthorizeHost = "discord.com";
constexpr std::string_view kAuthorizePath = "/oauth2/authorize";
// Applies to each half of the state separately, so an accepted state has at most 64 + 1 + 64 = 129
// characters.
constexpr std::size_t kLinkIdLimit = 64;
// 32 bytes are 256 bits, which unpadded base64url writes as 43 characters. A SHA-256 digest has
// the same size, so the challenge is also 43 characters long.
constexpr std::size_t kVerifierBytes = 32;

// The verifier is a plain text only between the stored row and its wiping holder.
void read_verifier_text(const api::ValueReader& value, core::SecretText& out) {
  std::string text = value.get<std::string>();
  out = core::SecretText::take(text);
}
// The JSON value gets an ordinary string copy that the secret's holder does not cover;
// session_json_text wipes that copy once the row text is made.
api::ordered_json write_verifier_text(const core::SecretText& verifier) { return std::string(verifier.view()); }

// These names are the keys of the JSON kept in the kv row, so renaming one changes how rows
// already written are read. "verifier" is also looked up by name in session_json_text, and the two
// must stay the same.
constexpr WireField<StoredSession> kStoredSessionFields[] = {
    api::field_with<&StoredSession::verifier, read_verifier_text, write_verifier_text>("verifier"),
    field<&StoredSession::channel_id>("channel_id"),
    field<&StoredSession::command_message_id>("command_message_id"),
    field<&StoredSession::bot_user_id>("bot_user_id"),
    field<&StoredSession::installation_id>("installation_id"),
    field<&StoredSession::link_id>("link_id"),
    field<&StoredSession::authorize_url>("authorize_url"),
    field<&StoredSession::guild_name>("guild_name"),
    field<&StoredSession::configured>("configured"),
    field<&StoredSession::started_at>("started_at")};
constexpr api::WireRecord<StoredSession> kStoredSessionRecord{"struct StoredSession", kStoredSessionFields};

// Overwrites the bytes before clearing, because clear only sets the length to zero and would leave
// the old characters in the buffer.
void wipe_bridge_text(std::string& text) {
  crypto::secure_wipe(text.data(), text.size());
  text.clear();
}

// delete_bridge_session in unlink.cpp builds its key from the same prefix and group id. If the two
// formats part, a reset or unlink deletes nothing and the session stays.
std::string bridge_session_key(std::string_view group_id) { return fmt::format("{}{}", kSessionKeyPrefix, group_id); }

// One lock per group around begin's store and status's load, scan and store, so a status
// cannot write an older session back over a newer begin. Never held across a send or a
// request.
struct BridgeSessionLocks {
  explicit BridgeSessionLocks(asio::any_io_executor executor) : executor(std::move(executor)) {}
  asio::any_io_executor executor;
  // Guards the map and is held just for the lookup. The group's own lock is awaited after this one
  // is released, so a group that is busy does not hold up the lookup for another.
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<core::AsyncMutex>> locks;

  // Gives the lock of a group, making it on first use. Indexing inserts a null pointer for a new
  // id, and the check fills it under the same guard, so two first callers of one group get the
  // same lock. The result is a shared pointer copy that stays valid however the map changes.
  std::shared_ptr<core::AsyncMutex> of(const std::string& group_id) {
    std::lock_guard guard(mutex);
    auto& lock = locks[group_id];
    if (!lock) lock = std::make_shared<core::AsyncMutex>(executor);
    return lock;
  }
};

// Compares plain ASCII ranges, so the answer does not depend on the locale. These are the 64
// characters of base64url.
bool is_link_id_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Accepts 1 to 64 characters. Neither '.' nor '/' nor '%' is in the alphabet, which lets the state
// be split at a dot and lets discord_bridge_unlink format the link id straight into a request
// path.
bool is_link_id(std::string_view part) {
  return !part.empty() && part.size() <= kLinkIdLimit && std::all_of(part.begin(), part.end(), is_link_id_character);
}

// The first pair named "state" of a query, decoded.
std::optional<std::string> first_state_value(std::string_view query) {
  // The first match decides, even when it later proves malformed: "state=a.b&state=c.d" gives
  // "a.b".
  for (auto& [name, value] : text::form_pairs(query))
    if (name == "state") return std::move(value);
  return std::nullopt;
}

// Turns one token into a link, or into nothing if a part is missing or differs. The state must
// read installation id, dot, link id: "abc.def" gives "abc" and "def".
std::optional<AuthorizeLink> authorize_link_of(std::string_view token) {
  if (!token.starts_with(kAuthorizePrefix)) return std::nullopt;
  auto url = core::net::read_url(token);
  if (!url) return std::nullopt;
  // The prefix test above looks at the raw text alone. Comparing the parsed scheme, host and path
  // for equality makes the decision rest on the URL as the parser understood it.
  if (url->scheme != "https" || url->host != kAuthorizeHost || url->path != kAuthorizePath) return std::nullopt;
  const auto& query = url->query;
  if (!query) return std::nullopt;
  const auto state = first_state_value(*query);
  if (!state) return std::nullopt;
  // Splits at the first dot. A second dot lands in the link half and is refused there, so
  // "abc.d.ef" yields no link, and neither does ".def" with its empty first half.
  const std::size_t dot = state->find('.');
  if (dot == std::string::npos) return std::nullopt;
  const std::string installation = state->substr(0, dot);
  const std::string link = state->substr(dot + 1);
  if (!is_link_id(installation) || !is_link_id(link)) return std::nullopt;
  // The stored URL is the parser's own serialised form, not the token as the bot typed it.
  auto& serialised = url->url;
  if (!serialised) return std::nullopt;
  return AuthorizeLink{.url = std::move(*serialised), .installation_id = installation, .link_id = link};
}

std::string_view trim_link_token(std::string_view token) {
  while (!token.empty() && (token.back() == '.' || token.back() == ',' || token.back() == ')' || token.back() == '>'))
    token.remove_suffix(1);
  while (!token.empty() && (token.front() == '(' || token.front() == '<')) token.remove_prefix(1);
  return token;
}

// The tokens of a text between runs of Unicode white space.
std::vector<std::string_view> bridge_link_tokens(std::string_view text) {
  // The views point into the text passed in, which must outlive them.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = 0;
    const char32_t c = text::decode_utf8_at(text, i, length);
    if (text::is_unicode_white_space(c)) {
      // Skips the empty stretch between neighbouring spaces. For "a  b" the first space ends "a"
      // and sets start to 2; at the second, i is also 2 and nothing is added.
      if (i > start) out.push_back(text.substr(start, i - start));
      start = i + length;
    }
    i += length;
  }
  // A last token with no white space after it is not seen by the loop and is added here.
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

core::CoreError bridge_not_signed_in() { return core::CoreError::user(core::CoreErrorCode::NotSignedIn); }

}  // namespace

const api::WireRecord<StoredSession>& wire_record(std::type_identity<StoredSession>) { return kStoredSessionRecord; }

// The secret has to be cloned explicitly, so the copy is spelled out field by field. A field added
// to the struct must be added here too, or the row that status writes back would carry its default
// instead.
StoredSession StoredSession::clone() const {
  return StoredSession{.verifier = verifier.clone(),
                       .channel_id = channel_id,
                       .command_message_id = command_message_id,
                       .bot_user_id = bot_user_id,
                       .installation_id = installation_id,
                       .link_id = link_id,
                       .authorize_url = authorize_url,
                       .guild_name = guild_name,
                       .configured = configured,
                       .started_at = started_at};
}

// Hashes the encoded text of the verifier, not the random bytes behind it, then encodes the
// digest. It is the construction PKCE calls S256; whoever checks the challenge must hash the same
// text.
std::string link_challenge(std::string_view verifier) {
  const auto digest = crypto::hash(crypto::HashAlg::Sha256, crypto::as_bytes(verifier));
  return api::base64url_encode_unpadded(digest);
}

core::CoreResult<LinkVerifier> new_link_verifier() {
  auto random = crypto::random_bytes(kVerifierBytes);
  if (!random) return std::unexpected(core::CoreError::crypto(std::string(crypto::crypto_error_name(random.error()))));
  std::string text = api::base64url_encode_unpadded(*random);
  // The encoded text now carries the secret, so the raw bytes are wiped as soon as they have been
  // used.
  crypto::secure_wipe(random->data(), random->size());
  LinkVerifier out{.verifier = core::SecretText::take(text), .challenge = {}};
  // Computed from the holder, which is why the verifier has to be in place first and the challenge
  // starts out empty.
  out.challenge = link_challenge(out.verifier.view());
  return out;
}

// The text doubles as part of a session's identity: store_bridge_session_if_current compares it as
// a string, so it must come back from the row exactly as written.
std::string session_started_at(api::UtcNanos now) { return api::format_rfc3339_utc_offset(now); }

// The result is posted as a channel message, so it carries the challenge and not the verifier.
// With the name "bridge" and the challenge "abc" it reads "/discord @bridge link abc", followed by
// " dev" for a development host.
std::string bridge_command_text(std::string_view bot_username, std::string_view challenge, bool development) {
  return fmt::format("/discord @{} link {}{}", bot_username, challenge, development ? " dev" : "");
}

// Returns the first token that passes as a link. One that fails does not end the search, so a help
// link earlier in the reply does no harm.
std::optional<AuthorizeLink> parse_authorize_link(std::string_view text) {
  for (const std::string_view token : bridge_link_tokens(text)) {
    if (auto link = authorize_link_of(trim_link_token(token))) return link;
  }
  return std::nullopt;
}

// The returned text contains the verifier in the clear, and the caller has to wipe it, as
// store_session_row does.
std::string session_json_text(const StoredSession& session) {
  api::ordered_json value = api::to_wire_json(session);
  std::string out = value.dump();
  // Must come after the dump: wiping earlier would store an empty verifier. Without it the JSON
  // value would be freed with the secret still in its buffer.
  wipe_bridge_text(value["verifier"].get_ref<std::string&>());
  return out;
}

// A text that cannot be read counts as no session rather than as an error. Status then reports a
// null session, and the next begin overwrites the row.
std::optional<StoredSession> read_session_json(std::string_view text) {
  auto session = api::read_wire_text<StoredSession>(text);
  if (!session) return std::nullopt;
  return std::move(*session);
}

api::ordered_json session_view(const StoredSession& session) {
  api::ordered_json out = api::ordered_json::object();
  // The order of the tests matters, since a configured session may still have its authorize URL:
  // configured wins, then a known URL, and with neither the bot's reply is still awaited.
  out["state"] = session.configured ? "configured" : session.authorize_url ? "ready_to_authorize" : "waiting_for_bot";
  out["channelId"] = session.channel_id;
  out["commandMessageId"] = session.command_message_id;
  out["linkId"] = api::text_or_null(session.link_id);
  out["authorizeUrl"] = api::text_or_null(session.authorize_url);
  out["guildName"] = api::text_or_null(session.guild_name);
  out["startedAt"] = session.started_at;
  return out;
}

api::ordered_json bridge_bot_json(const BridgeBot& bot) {
  api::ordered_json channels = api::ordered_json::array();
  for (const auto& channel : bot.channels) {
    api::ordered_json entry = api::ordered_json::object();
    entry["id"] = channel.id;
    entry["name"] = channel.name;
    channels.push_back(std::move(entry));
  }
  api::ordered_json out = api::ordered_json::object();
  out["userId"] = bot.user_id;
  out["username"] = bot.username;
  out["channels"] = std::move(channels);
  return out;
}

// Keeps two outcomes apart: an error when the database fails, and an empty optional when the row
// is missing, its value is NULL or its text is unreadable.
core::CoreResult<std::optional<StoredSession>> load_session_row(core::db::Connection& db, std::string_view group_id) {
  const std::string key = bridge_session_key(group_id);
  auto statement = db.prepare("SELECT value FROM kv WHERE key = ?1", {std::string_view(key)});
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<StoredSession>();
  auto value = statement->optional_text(0);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::optional<StoredSession>();
  auto session = read_session_json(**value);
  // The session has been parsed out by now, so the raw row text with the verifier in it can go,
  // whether or not the parse succeeded.
  wipe_bridge_text(**value);
  return session;
}

core::CoreResult<void> store_session_row(core::db::Connection& db, std::string_view group_id,
                                         const StoredSession& session) {
  const std::string key = bridge_session_key(group_id);
  std::string value = session_json_text(session);
  // The upsert keeps one row per key, so a new begin replaces the group's earlier session along
  // with any link found for it.
  auto stored = db.execute("INSERT INTO kv (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2",
                           {std::string_view(key), std::string_view(value)});
  // Wiped before the result is looked at, so the error return leaves no copy here either.
  wipe_bridge_text(value);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return {};
}

// Looks for a reply to the command message of this session, using the channel and bot recorded at
// begin, so an answer to an earlier command is not what it asks for.
core::CoreResult<std::optional<AuthorizeLink>> find_bot_link(core::db::Connection& db, const StoredSession& session) {
  std::optional<AuthorizeLink> found;
  auto read = message_store::find_reply_content(db, session.channel_id, session.command_message_id,
                                                session.bot_user_id, [&](const std::string& content) {
                                                  // Each call overwrites `found`, and returning true
                                                  // signals that a link was found; a further reply
                                                  // without one would set it back to empty.
                                                  found = parse_authorize_link(content);
                                                  return found.has_value();
                                                });
  if (!read) return std::unexpected(std::move(read.error()));
  return found;
}

asio::awaitable<core::CoreResult<std::optional<StoredSession>>> load_bridge_session(std::shared_ptr<core::AppState> state,
                                                                                    std::string group_id) {
  auto& slot = *state->db();
  auto guard = co_await slot.mutex.lock();
  // The connection is checked under its lock and stays locked until the coroutine ends, so it
  // cannot be taken away between the check and the read by a holder of the same lock.
  if (!slot.connection) co_return std::unexpected(bridge_not_signed_in());
  co_return load_session_row(*slot.connection, group_id);
}

// Takes the database lock but not the group's lock, which begin and status already hold when they
// call.
asio::awaitable<core::CoreResult<void>> store_bridge_session(std::shared_ptr<core::AppState> state,
                                                             std::string group_id, StoredSession session) {
  auto& slot = *state->db();
  auto guard = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(bridge_not_signed_in());
  co_return store_session_row(*slot.connection, group_id, session);
}

// Writes the session back if the row still belongs to the same setup, and returns false, not an
// error, if it was replaced or deleted meanwhile. It takes the group's lock itself, so the caller
// must not already hold it.
asio::awaitable<core::CoreResult<bool>> store_bridge_session_if_current(std::shared_ptr<core::AppState> state,
                                                                        std::string group_id, StoredSession session) {
  auto lock = core::session_slots_of<BridgeSessionLocks>(*state)->of(group_id);
  auto held = co_await lock->lock();
  auto& slot = *state->db();
  auto guard = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(bridge_not_signed_in());
  auto current = load_session_row(*slot.connection, group_id);
  if (!current) co_return std::unexpected(std::move(current.error()));
  // A newer begin stores a row without a link id, so a session holding "L1" no longer matches it.
  // The start time tells apart two setups that both have no link id yet.
  if (!*current || (*current)->link_id != session.link_id || (*current)->started_at != session.started_at) {
    co_return false;
  }
  if (auto stored = store_session_row(*slot.connection, group_id, session); !stored) {
    co_return std::unexpected(std::move(stored.error()));
  }
  co_return true;
}

// Gives the caller's record of the group, and separates two refusals: a group missing from the
// user's list is NotGroupMember, one that is listed with another role is GroupAdminOnly.
asio::awaitable<core::CoreResult<groups::GroupWithChannels>> require_bridge_admin(std::shared_ptr<core::AppState> state,
                                                                                  std::string user_id,
                                                                                  std::string group_id) {
  auto groups_call = groups::load_user_groups(state, std::move(user_id));
  auto listed = co_await std::move(groups_call);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  for (auto& record : *listed) {
    if (record.group.id != group_id) continue;
    if (record.current_user_role != "admin") {
      co_return std::unexpected(
          core::CoreError::user_detail(core::CoreErrorCode::GroupAdminOnly, std::string(kBridgeAdminOnly)));
    }
    co_return std::move(record);
  }
  co_return std::unexpected(core::CoreError::user(core::CoreErrorCode::NotGroupMember));
}

// An empty result means the group has no usable bridge bot, which begin turns into an error and
// status reports as null.
asio::awaitable<core::CoreResult<std::optional<BridgeBot>>> find_bridge_bot(std::shared_ptr<core::AppState> state,
                                                                            std::string user_id,
                                                                            std::string group_id) {
  auto apps_call = bots::list_verified_apps(state, group_id);
  auto apps = co_await std::move(apps_call);
  if (!apps) co_return std::unexpected(std::move(apps.error()));
  const auto app = std::find_if(apps->begin(), apps->end(),
                                [](const bots::GroupAppEntry& entry) { return entry.manifest.name == kBridgeAppName; });
  if (app == apps->end()) co_return std::optional<BridgeBot>();
  auto members_call = groups::get_group_members(state, group_id, std::move(user_id));
  auto members = co_await std::move(members_call);
  if (!members) co_return std::unexpected(std::move(members.error()));
  const auto member = std::find_if(members->begin(), members->end(),
                                   [&](const core::GroupMemberWire& m) { return m.user_id == app->bot_user_id; });
  // Without a username the command could not address the bot, so a member entry lacking one counts
  // as no bot.
  if (member == members->end() || !member->username) co_return std::optional<BridgeBot>();
  co_return BridgeBot{.user_id = app->bot_user_id, .username = *member->username, .channels = app->grants.channels};
}

// The session is stored after the send because it needs the id of the sent message. A failure up
// to and including the send leaves the group's earlier session in place; a failure to store comes
// after the command is already out.
asio::awaitable<core::CoreResult<api::ordered_json>> discord_bridge_begin(std::shared_ptr<core::AppState> state,
                                                                          std::string group_id,
                                                                          std::string channel_id) {
  auto user_call = core::active_user_for_signing(state);
  auto user = co_await std::move(user_call);
  if (!user) co_return std::unexpected(std::move(user.error()));
  auto admin_call = require_bridge_admin(state, *user, group_id);
  if (auto admin = co_await std::move(admin_call); !admin) co_return std::unexpected(std::move(admin.error()));
  auto bot_call = find_bridge_bot(state, *user, group_id);
  auto bot = co_await std::move(bot_call);
  if (!bot) co_return std::unexpected(std::move(bot.error()));
  if (!*bot) co_return std::unexpected(core::CoreError::user(core::CoreErrorCode::DiscordBridgeNoBot));
  const auto& channels = (*bot)->channels;
  // The channel must be among those granted to the bot, since the command is sent there and the
  // reply is looked for there.
  if (std::none_of(channels.begin(), channels.end(), [&](const auto& c) { return c.id == channel_id; })) {
    co_return std::unexpected(core::CoreError::user(core::CoreErrorCode::ChannelGone));
  }
  auto verifier = new_link_verifier();
  if (!verifier) co_return std::unexpected(std::move(verifier.error()));
  const bool development = !core::is_default_api_host(
      state->config().api_url.empty() ? std::nullopt : std::optional<std::string>(state->config().api_url));
  outbox::SendMessageRequest send{.conversation_id = channel_id,
                                  .sender_id = *user,
                                  .content = bridge_command_text((*bot)->username, verifier->challenge, development)};
  auto send_call = outbox::run_send_message(state, std::move(send));
  auto sent = co_await std::move(send_call);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  StoredSession session{.verifier = std::move(verifier->verifier),
                        .channel_id = channel_id,
                        .command_message_id = sent->id,
                        .bot_user_id = (*bot)->user_id,
                        .installation_id = std::nullopt,
                        .link_id = std::nullopt,
                        .authorize_url = std::nullopt,
                        .guild_name = std::nullopt,
                        .configured = false,
                        .started_at = session_started_at(std::chrono::system_clock::now())};
  // Built before the session is moved into the store call; afterwards its fields could no longer
  // be relied on.
  api::ordered_json view = session_view(session);
  auto lock = core::session_slots_of<BridgeSessionLocks>(*state)->of(group_id);
  auto held = co_await lock->lock();
  auto store_call = store_bridge_session(state, group_id, std::move(session));
  if (auto stored = co_await std::move(store_call); !stored) co_return std::unexpected(std::move(stored.error()));
  co_return view;
}

asio::awaitable<core::CoreResult<api::ordered_json>> discord_bridge_status(std::shared_ptr<core::AppState> state,
                                                                           std::string group_id) {
  auto user_call = core::active_user_for_signing(state);
  auto user = co_await std::move(user_call);
  if (!user) co_return std::unexpected(std::move(user.error()));
  auto bot_call = find_bridge_bot(state, *user, group_id);
  auto bot = co_await std::move(bot_call);
  if (!bot) co_return std::unexpected(std::move(bot.error()));
  api::ordered_json out = api::ordered_json::object();
  out["bot"] = *bot ? bridge_bot_json(**bot) : api::ordered_json(nullptr);
  // Taken after the bot lookup, so that the lookup's awaits do not keep a begin for the same group
  // waiting.
  auto lock = core::session_slots_of<BridgeSessionLocks>(*state)->of(group_id);
  auto held = co_await lock->lock();
  auto load_call = load_bridge_session(state, group_id);
  auto loaded = co_await std::move(load_call);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!*loaded) {
    out["session"] = nullptr;
    co_return out;
  }
  StoredSession& session = **loaded;
  // Once a link is stored the scan is skipped, so later replies do not change it.
  if (!session.authorize_url) {
    std::optional<AuthorizeLink> link;
    {
      // The inner scope releases the database lock before store_bridge_session asks for the same
      // lock; held any longer, the call would wait for itself.
      auto& slot = *state->db();
      auto guard = co_await slot.mutex.lock();
      if (!slot.connection) co_return std::unexpected(bridge_not_signed_in());
      auto found = find_bot_link(*slot.connection, session);
      if (!found) co_return std::unexpected(std::move(found.error()));
      link = std::move(*found);
    }
    if (link) {
      // The three values are set together because they describe one link; unlink later needs both
      // ids.
      session.authorize_url = std::move(link->url);
      session.installation_id = std::move(link->installation_id);
      session.link_id = std::move(link->link_id);
      auto store_call = store_bridge_session(state, group_id, session.clone());
      if (auto stored = co_await std::move(store_call); !stored) co_return std::unexpected(std::move(stored.error()));
    }
  }
  out["session"] = session_view(session);
  co_return out;
}

}  // namespace venlox::engine::discord_bridge
