#pragma once
// The program's whole client of the Discord relay service, the outside HTTPS service that
// talks to Discord on a group's behalf: where its address comes from, one POST and how its
// answer or failure becomes a result, the records it answers with, the preview of a link and
// the health check behind `discord_bridge_available`. It keeps no state of its own.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/api/json.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/net/http_types.hpp"
#include "venlox/core/state.hpp"
#include "venlox/import/parsed_export.hpp"

namespace venlox::engine::discord_bridge {

struct StoredSession;

// The operator's relay addresses, chosen by the server deployment in use.
inline constexpr std::string_view kProductionRelayUrl = "https://discord-relay.venlox.app";
inline constexpr std::string_view kDevelopmentRelayUrl = "https://discord-relay.dev.venlox.app";
inline constexpr std::string_view kRelayUrlVariable = "VENLOX_DISCORD_RELAY_URL";

// A relay answer larger than this is not held: a relay that never stops sending cannot
// exhaust memory, and such an answer counts as no answer.
inline constexpr std::size_t kRelayAnswerLimit = std::size_t{8} << 20;

// The base address from an environment value (none: unset or not Unicode) and the configured
// API address: the value without white space around it and without trailing "/", unless
// only white space is left, else the production address for the default deployment and the
// development address for any other.
std::string relay_base_url_from(const std::optional<std::string>& environment_value,
                                const core::AppConfig& config);
// The same, read afresh from the environment and the state's configuration.
std::string discord_relay_base_url(const core::AppState& state);

// The body of an answer whose status is not 2xx; absent texts read as empty.
struct RelayError {
  std::string error;
  std::string message;
};

enum class BackfillMode : std::uint8_t { all, since, none };
std::span<const std::string_view> wire_kind_names(std::type_identity<BackfillMode>);

// {"mode": "all"} | {"mode": "since", "since_ms": n} | {"mode": "none"}.
struct DiscordBackfillWire {
  BackfillMode mode = BackfillMode::all;
  std::optional<std::int64_t> since_ms;  // present exactly for "since"
  friend bool operator==(const DiscordBackfillWire&, const DiscordBackfillWire&) = default;
};

struct RelayConfigChannel {
  std::string discord_channel_id;
  friend bool operator==(const RelayConfigChannel&, const RelayConfigChannel&) = default;
};

struct RelayConfig {
  std::vector<RelayConfigChannel> channels;
  std::optional<DiscordBackfillWire> backfill;
  friend bool operator==(const RelayConfig&, const RelayConfig&) = default;
};

struct RelayPreview {
  std::string status;
  std::optional<api::ordered_json> guild;     // Discord's own description, unread here
  std::optional<api::ordered_json> channels;  // Discord's own channel list, unread here
  std::optional<RelayConfig> config;
};

// The preview as read, with the Discord server parsed from it when both descriptions came.
struct RelayPreviewResult {
  RelayPreview preview;
  std::optional<import::ParsedExport> server;
};

const api::WireRecord<RelayError>& wire_record(std::type_identity<RelayError>);
const api::WireRecord<DiscordBackfillWire>& wire_record(std::type_identity<DiscordBackfillWire>);
const api::WireRecord<RelayConfigChannel>& wire_record(std::type_identity<RelayConfigChannel>);
const api::WireRecord<RelayConfig>& wire_record(std::type_identity<RelayConfig>);
const api::WireRecord<RelayPreview>& wire_record(std::type_identity<RelayPreview>);

// What one exchange with the relay gave: a transport failure's text, or a status with its
// body (or the reason the body could not be read).
struct RelayExchange {
  std::optional<std::string> transport_error;
  std::uint16_t status = 0;
  std::optional<core::net::BodyError> body_error;
  std::string body;
};

// The result of one exchange: the 2xx body as one JSON document, or the coded error, with
// the log lines the failures write ("[discord_bridge] relay unreachable: ...",
// "[discord_bridge] relay <path>: <status> <error> <message>").
core::CoreResult<api::ordered_json> relay_answer_result(std::string_view path, const RelayExchange& exchange);

// The preview answer read, and its Discord server parsed; `discord_relay_unreachable` for an
// answer that is no preview, "discord structure: <reason>" for a server that does not read.
core::CoreResult<RelayPreviewResult> read_relay_preview(const api::ordered_json& answer);

// {"installation_id", "verifier"}: what every call on a link shows the relay; the verifier
// only ever in such a body.
api::ordered_json relay_credentials_body(const StoredSession& session);

// One POST of `body` (as JSON) to the base address followed by `path`, 20 seconds at most,
// through the overlay's proxy whenever server traffic goes that way.
boost::asio::awaitable<core::CoreResult<api::ordered_json>> discord_relay_post(std::shared_ptr<core::AppState> state,
                                                                               std::string path,
                                                                               api::ordered_json body);

// The link's state at the relay, asked with the session's installation id and verifier;
// `discord_link_not_found` without a request when the session has no link yet.
boost::asio::awaitable<core::CoreResult<RelayPreviewResult>> fetch_relay_preview(std::shared_ptr<core::AppState> state,
                                                                                 const StoredSession& session);

// Whether the relay answers its health check within 5 seconds with a 2xx status; any other
// outcome is false with the log line "[discord_bridge] relay not available; the setup
// entry stays hidden".
boost::asio::awaitable<bool> discord_bridge_available(std::shared_ptr<core::AppState> state);

}  // namespace venlox::engine::discord_bridge
