/*
 * Talks to the relay over HTTP and turns its answers into results or error codes. A post runs from
 * discord_relay_post through relay_exchange, which does the blocking call on a pool, to
 * relay_answer_result, which sorts the outcome; fetch_relay_preview adds the reading of the
 * preview on top. The session's verifier passes through three forms on the way, the JSON body, its
 * text and the request's bytes, and each is wiped once the next step no longer needs it. Answers
 * are checked beyond their field tables, because a flat record cannot say which keys a mode
 * requires.
 */
#include "venlox/engine/discord_bridge/relay_client.hpp"

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/core/http_status.hpp"
#include "venlox/core/net/shared_http_client.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/engine/discord_bridge/setup_session.hpp"
#include "venlox/import/discord_export.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::engine::discord_bridge {

namespace asio = boost::asio;

namespace {

using api::field;
using api::WireField;

constexpr auto kRelayPostTimeout = std::chrono::seconds(20);
// Shorter than for a post, since this answer merely decides whether the setup entry is shown.
constexpr auto kRelayHealthTimeout = std::chrono::seconds(5);

// Indexed by the value of BackfillMode, so the order must follow the enum's.
constexpr std::array<std::string_view, 3> kBackfillModeNames = {"all", "since", "none"};

// Either key may be missing; an error body with only one of them still reads.
constexpr WireField<RelayError> kRelayErrorFields[] = {field<&RelayError::error>("error", api::Absent::or_default),
                                                       field<&RelayError::message>("message", api::Absent::or_default)};
constexpr api::WireRecord<RelayError> kRelayErrorRecord{"struct RelayError", kRelayErrorFields};

constexpr WireField<DiscordBackfillWire> kBackfillFields[] = {field<&DiscordBackfillWire::mode>("mode"),
                                                              field<&DiscordBackfillWire::since_ms>("since_ms")};
constexpr api::WireRecord<DiscordBackfillWire> kBackfillRecord{"internally tagged enum DiscordBackfillWire",
                                                               kBackfillFields};

// Just the Discord id is read back, which is what the preview needs to mark channels as selected.
constexpr WireField<RelayConfigChannel> kConfigChannelFields[] = {
    field<&RelayConfigChannel::discord_channel_id>("discord_channel_id")};
constexpr api::WireRecord<RelayConfigChannel> kConfigChannelRecord{"struct RelayConfigChannel", kConfigChannelFields};

// A configuration without "channels" reads as one with an empty list, which the preview shows as
// nothing selected.
constexpr WireField<RelayConfig> kRelayConfigFields[] = {
    field<&RelayConfig::channels>("channels", api::Absent::or_default), field<&RelayConfig::backfill>("backfill")};
constexpr api::WireRecord<RelayConfig> kRelayConfigRecord{"struct RelayConfig", kRelayConfigFields};

constexpr WireField<RelayPreview> kRelayPreviewFields[] = {
    field<&RelayPreview::status>("status"), field<&RelayPreview::guild>("guild"),
    field<&RelayPreview::channels>("channels"), field<&RelayPreview::config>("config")};
constexpr api::WireRecord<RelayPreview> kRelayPreviewRecord{"struct RelayPreview", kRelayPreviewFields};

// A tagged record reads flat; the tag decides which other keys it must have. Only "since"
// carries a time, and it must.
bool backfill_holds_together(const DiscordBackfillWire& backfill) {
  return backfill.mode != BackfillMode::since || backfill.since_ms.has_value();
}

// A missing configuration or a missing backfill is fine; what fails is a "since" that came without
// its time.
bool relay_config_holds_together(const std::optional<RelayConfig>& config) {
  return !config || !config->backfill || backfill_holds_together(*config->backfill);
}

core::CoreError relay_coded(core::CoreErrorCode code) { return core::CoreError::user(code); }

// The status is looked at before the words, and the first match wins. A 404 whose error is
// "link_expired" is therefore reported as not found, while a 400 with the same error is reported
// as expired.
core::CoreErrorCode relay_status_code(std::uint16_t status, const RelayError& reason) {
  if (status == 403 || status == 404) return core::CoreErrorCode::DiscordLinkNotFound;
  if (status == 410) return core::CoreErrorCode::DiscordLinkExpired;
  // These three match anywhere in the error, so variants such as "link_expired" or "unknown_link"
  // are covered; the checks below need the exact word.
  if (reason.error.find("expired") != std::string::npos) return core::CoreErrorCode::DiscordLinkExpired;
  if (reason.error.find("not_found") != std::string::npos) return core::CoreErrorCode::DiscordLinkNotFound;
  if (reason.error.find("unknown") != std::string::npos) return core::CoreErrorCode::DiscordLinkNotFound;
  // The relay answered, so the words say what it refused: Discord's page ended without the bot
  // (with no server to choose, the reason begins "no_guild"), or the bot is not in a server yet.
  // Any other answer is the relay's own failure, not a network one.
  if (reason.error == "no_guild") return core::CoreErrorCode::DiscordNoServer;
  if (reason.error == "authorization_refused") {
    return reason.message.starts_with("no_guild") ? core::CoreErrorCode::DiscordNoServer
                                                  : core::CoreErrorCode::DiscordAuthorizationRefused;
  }
  if (reason.error == "not_authorized") return core::CoreErrorCode::DiscordBotNotAdded;
  return core::CoreErrorCode::DiscordRelayFailed;
}

// A variable that is unset or not valid UTF-8 gives nullopt, and the configured default applies.
// The value is copied at once, because the pointer from getenv may not outlive a later change to
// the environment.
std::optional<std::string> relay_url_from_environment() {
  const char* value = std::getenv(std::string(kRelayUrlVariable).c_str());
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// One exchange on the blocking pool, its outcome in the form the answer rules read.
asio::awaitable<RelayExchange> relay_exchange(std::shared_ptr<core::AppState> state, core::net::HttpRequest request) {
  auto client = core::net::shared_http_client(state->process().net(), core::overlay_route_address(*state));
  // A posted body may hold the session's verifier: wiped once sent.
  auto exchange = [client, request = std::move(request)]() mutable {
    // The request is kept here rather than given away, so its bytes are still at hand to be wiped,
    // whether the call succeeded or failed. A request without a byte body skips the wipe.
    auto response = client->perform(request);
    if (auto* bytes = std::get_if<crypto::Bytes>(&request.body)) crypto::secure_wipe(bytes->data(), bytes->size());
    return response;
  };
  auto exchange_call = core::on_blocking_pool(state->runtime().blocking_pool(), std::move(exchange));
  auto response = co_await std::move(exchange_call);
  RelayExchange out;
  // A failed call leaves the status at its default, so readers must look at transport_error before
  // the status.
  if (!response) {
    out.transport_error = response.error().display();
    co_return out;
  }
  out.status = response->status;
  out.body_error = std::move(response->body_error);
  // The length is given explicitly, so a zero byte in the answer does not cut it short.
  out.body.assign(reinterpret_cast<const char*>(response->body.data()), response->body.size());
  co_return out;
}

// A relay's reason as the log shows it: at most this many bytes, cut on a character
// boundary, so a relay cannot flood the log with one answer; each control character (a line
// break among them) and each line or paragraph separator is shown as a space, so an answer
// cannot write a line of its own into the log.
constexpr std::size_t kLoggedReasonBytes = 200;

// A reason "bad", line break, "link" is logged as "bad link", and 300 ASCII characters are logged
// as the first 200. The cut comes first, so the loop never decodes more than the limit.
std::string logged_reason(std::string_view text) {
  const std::string_view kept = text::utf8_prefix(text, kLoggedReasonBytes);
  std::string out;
  out.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size();) {
    std::size_t length = 1;
    const char32_t c = text::decode_utf8_at(kept, i, length);
    // Decoded characters are compared, not bytes: U+2028 takes three bytes in UTF-8 and becomes
    // one space, and a continuation byte between 0x80 and 0x9F is not mistaken for a control
    // character.
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
    if (control) out.push_back(' ');
    else out.append(kept.substr(i, length));
    i += length;
  }
  return out;
}

// Goes down through arrays and objects and overwrites each string value in place. Object keys,
// numbers and other values are left alone.
void wipe_relay_json_texts(api::ordered_json& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    crypto::secure_wipe(text.data(), text.size());
  } else if (value.is_structured()) {
    for (auto& item : value) wipe_relay_json_texts(item);
  }
}

}  // namespace

// The same names serve the relay's and the interface's backfill, as backfill_object looks them up
// here.
std::span<const std::string_view> wire_kind_names(std::type_identity<BackfillMode>) { return kBackfillModeNames; }

// The tables are private to this file; these overloads, picked by the type inside type_identity,
// are how other code reaches them.
const api::WireRecord<RelayError>& wire_record(std::type_identity<RelayError>) { return kRelayErrorRecord; }
const api::WireRecord<DiscordBackfillWire>& wire_record(std::type_identity<DiscordBackfillWire>) {
  return kBackfillRecord;
}
const api::WireRecord<RelayConfigChannel>& wire_record(std::type_identity<RelayConfigChannel>) {
  return kConfigChannelRecord;
}
const api::WireRecord<RelayConfig>& wire_record(std::type_identity<RelayConfig>) { return kRelayConfigRecord; }
const api::WireRecord<RelayPreview>& wire_record(std::type_identity<RelayPreview>) { return kRelayPreviewRecord; }

// The environment's value goes before the configuration. White space around it is trimmed, and a
// value of nothing but white space counts as unset. Trailing slashes are removed because the
// request paths begin with one: "host//" becomes "host".
std::string relay_base_url_from(const std::optional<std::string>& environment_value,
                                const core::AppConfig& config) {
  if (environment_value) {
    std::string chosen(text::trim_unicode_white_space(*environment_value));
    if (!chosen.empty()) {
      while (!chosen.empty() && chosen.back() == '/') chosen.pop_back();
      return chosen;
    }
  }
  // An app on the default API host uses the production relay, one on any other host the
  // development relay.
  return std::string(core::is_default_api_host(config) ? kProductionRelayUrl : kDevelopmentRelayUrl);
}

// The environment is read again for each request; no choice is remembered between calls.
std::string discord_relay_base_url(const core::AppState& state) {
  return relay_base_url_from(relay_url_from_environment(), state.config());
}

// The checks go from the outside in: no connection, a broken body, a success, a refusal. A status
// is worth reading only after the first two, since a cut-off answer may carry a 200 as well.
core::CoreResult<api::ordered_json> relay_answer_result(std::string_view path, const RelayExchange& exchange) {
  if (exchange.transport_error) {
    core::diag_logf("[discord_bridge] relay unreachable: {}", *exchange.transport_error);
    return std::unexpected(relay_coded(core::CoreErrorCode::DiscordRelayUnreachable));
  }
  // A body that could not be read whole (cut off, timed out, too large) is no answer.
  if (exchange.body_error) return std::unexpected(relay_coded(core::CoreErrorCode::DiscordRelayUnreachable));
  if (exchange.status >= 200 && exchange.status <= 299) {
    auto doc = api::parse_json(exchange.body);
    // A success that is not JSON counts as unreachable too; a web page answered with 200, for
    // example, ends up here.
    if (!doc) return std::unexpected(relay_coded(core::CoreErrorCode::DiscordRelayUnreachable));
    return doc->root().to_ordered_json();
  }
  RelayError reason;
  // An error body that cannot be read leaves the reason empty and the status decides alone: 410
  // still means expired, and 500 with plain text becomes DiscordRelayFailed.
  if (auto read = api::read_wire_text<RelayError>(exchange.body)) reason = std::move(*read);
  core::diag_logf("[discord_bridge] relay {}: {} {} {}", path, exchange.status, logged_reason(reason.error),
                  logged_reason(reason.message));
  return std::unexpected(relay_coded(relay_status_code(exchange.status, reason)));
}

// Reads the preview in two stages: the relay's own record, then the server's structure. The first
// stage reports an unusable answer as unreachable.
core::CoreResult<RelayPreviewResult> read_relay_preview(const api::ordered_json& answer) {
  auto doc = api::json_doc_from_value(answer);
  auto preview = api::read_wire<RelayPreview>(doc.root());
  if (!preview || !relay_config_holds_together(preview->config)) {
    return std::unexpected(relay_coded(core::CoreErrorCode::DiscordRelayUnreachable));
  }
  // Only "since" carries a time; another variant's stray key is not part of it.
  if (preview->config && preview->config->backfill && preview->config->backfill->mode != BackfillMode::since) {
    preview->config->backfill->since_ms.reset();
  }
  RelayPreviewResult out{.preview = std::move(*preview), .server = std::nullopt};
  // The server is built only when both parts are there. Otherwise it stays nullopt, which the
  // preview shows as pending and the apply refuses.
  if (out.preview.guild && out.preview.channels) {
    auto server = import::read_discord_api_snapshot(*out.preview.guild, *out.preview.channels);
    // A server that was described but cannot be read is an error, so it is not mistaken for one
    // still pending.
    if (!server) return std::unexpected(core::CoreError::message("discord structure: " + server.error()));
    out.server = std::move(*server);
  }
  return out;
}

// Puts the verifier into an ordinary JSON string, a copy that does not clean up after itself.
// Whoever calls this has to move it on to discord_relay_post, which wipes it.
api::ordered_json relay_credentials_body(const StoredSession& session) {
  api::ordered_json out = api::ordered_json::object();
  out["installation_id"] = session.installation_id.value_or("");
  out["verifier"] = std::string(session.verifier.view());
  return out;
}

// Takes the body by value so that the wipe reaches the very strings that were sent. A caller that
// passes a copy keeps an unwiped one; pass a temporary or move it in.
asio::awaitable<core::CoreResult<api::ordered_json>> discord_relay_post(std::shared_ptr<core::AppState> state,
                                                                        std::string path, api::ordered_json body) {
  auto text = api::to_json_text(body);
  // The body may hold the session's verifier: its texts are wiped once written out.
  wipe_relay_json_texts(body);
  // Checked after the wipe, so a body that could not be written out is wiped as well.
  if (!text) co_return std::unexpected(core::CoreError::serialization(text.error().text()));
  core::net::HttpRequest request{.method = "POST",
                                 .url = discord_relay_base_url(*state) + path,
                                 .headers = {{"Content-Type", "application/json"}},
                                 .body = crypto::Bytes(text->begin(), text->end()),
                                 .response_limit = kRelayAnswerLimit,
                                 .overall_timeout = kRelayPostTimeout};
  // The request now has its own copy of the bytes. Wiping the text any earlier would send the
  // overwritten content.
  crypto::secure_wipe(text->data(), text->size());
  auto exchange_call = relay_exchange(state, std::move(request));
  auto exchange = co_await std::move(exchange_call);
  co_return relay_answer_result(path, exchange);
}

asio::awaitable<core::CoreResult<RelayPreviewResult>> fetch_relay_preview(std::shared_ptr<core::AppState> state,
                                                                          const StoredSession& session) {
  // Both ids are needed, the link's in the path and the installation's in the body. Without them
  // no request is made.
  if (!session.installation_id || !session.link_id) {
    co_return std::unexpected(relay_coded(core::CoreErrorCode::DiscordLinkNotFound));
  }
  auto post_call = discord_relay_post(state, fmt::format("/v1/links/{}/preview", *session.link_id),
                                      relay_credentials_body(session));
  auto answer = co_await std::move(post_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return read_relay_preview(*answer);
}

// Every failure becomes false instead of an error, with one line in the log, so the caller needs
// no error path.
asio::awaitable<bool> discord_bridge_available(std::shared_ptr<core::AppState> state) {
  core::net::HttpRequest request{.method = "GET",
                                 .url = discord_relay_base_url(*state) + "/v1/health",
                                 .response_limit = kRelayAnswerLimit,
                                 .overall_timeout = kRelayHealthTimeout};
  auto exchange_call = relay_exchange(state, std::move(request));
  auto exchange = co_await std::move(exchange_call);
  // The status decides; the body of the health answer is not looked at.
  const bool available = !exchange.transport_error && exchange.status >= 200 && exchange.status <= 299;
  if (!available) core::diag_logf("[discord_bridge] relay not available; the setup entry stays hidden");
  co_return available;
}

}  // namespace venlox::engine::discord_bridge
