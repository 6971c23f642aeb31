/*
 * Turns a typed pairing code into a checked pairing request. lookup_pairing_request normalizes the
 * code, asks the service for the matching request and has check_lookup_answer recompute the code
 * from what came back. The path then splits by target: check_new_bot_target serves
 * preview_bot_pairing and the creation of a bot, and check_host_target serves the adding of a
 * host. Refusals are returned as errors with a code and a text.
 */
#include "venlox/engine/bots/pairing.hpp"

#include <chrono>
#include <utility>

#include "venlox/app_manifest/app_hash.hpp"
#include "venlox/app_manifest/grants.hpp"
#include "venlox/app_manifest/validation.hpp"
#include "venlox/core/ds/ds_base64.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/core/ds/typed_call.hpp"
#include "venlox/engine/bots/apps.hpp"
#include "venlox/engine/bots/pairing_code.hpp"

namespace venlox::engine::bots {

namespace {

namespace asio = boost::asio;
using core::CoreError;
using core::CoreResult;

// One error code covers a wrong length, an unknown code, a changed request and a wrong target;
// only the message text tells them apart.
constexpr std::string_view kMismatch = "pairing_code_mismatch";

}  // namespace

// Whole seconds of wall-clock time, the unit in which request expiry is compared. It can jump when
// the system clock is set, so it does not suit measuring elapsed time.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

CoreError request_altered_error(std::string_view detail) {
  return bot_error(kMismatch, "the request was altered in transit (" + std::string(detail) + ")");
}

CoreError request_altered_error_from(const CoreError& cause) { return request_altered_error(cause.display()); }

// Returns the error, or nullopt when the length is right. It expects normalized text, since
// separators or blanks left in would count as characters.
std::optional<CoreError> check_code_length(std::string_view normalized) {
  if (normalized.size() == kPairingCodeLength) return std::nullopt;
  return bot_error(kMismatch, "a pairing code has " + std::to_string(kPairingCodeLength) + " characters");
}

CoreResult<PairingLookup> check_lookup_answer(std::string_view normalized, core::BotPairingLookupResponse answer,
                                              std::int64_t now) {
  if (!answer.request) return std::unexpected(bot_error(kMismatch, "no open pairing request has this code"));
  core::BotPairingRequestWire& request = *answer.request;
  auto ephemeral = core::decode_ds_base64("ephemeral_pub", request.ephemeral_pub);
  if (!ephemeral) return std::unexpected(std::move(ephemeral.error()));
  // The code is computed again from the key, device id and target in the answer and compared with
  // what the user typed. An answer in which one of them was swapped should no longer give the same
  // code, so the service's word alone is not enough.
  auto code = expected_pairing_code(*ephemeral, request.device_id, request.target);
  if (!code) return std::unexpected(std::move(code.error()));
  if (*code != normalized) {
    return std::unexpected(bot_error(kMismatch, "the request the server returned does not match this code"));
  }
  // The end time itself is already too late: with expires_at at 1000, a request passes at 999 and
  // is refused at 1000.
  if (request.expires_at <= now) {
    return std::unexpected(bot_error("pairing_request_expired", "the pairing request has expired"));
  }
  return PairingLookup{.request = std::move(request), .ephemeral_pub = std::move(*ephemeral)};
}

CoreResult<NewBotPairing> check_new_bot_target(PairingLookup lookup) {
  if (lookup.request.target.kind == core::PairingTargetKind::existing_bot) {
    return std::unexpected(bot_error(kMismatch, "this code is for adding a host, not a new bot"));
  }
  if (!lookup.request.app) {
    return std::unexpected(bot_error(
        "pairing_needs_app", "this bot program is too old to say which App it runs; update it and pair again"));
  }
  // The App is copied out before lookup is moved, because the move takes the request and the App
  // inside it along.
  core::PairingApp app = *lookup.request.app;
  return NewBotPairing{.lookup = std::move(lookup), .app = std::move(app)};
}

// Returns the reason for a refusal, or nullopt if the request is for this bot. A target without a
// bot_user_id is read as empty text and so matches no real id.
std::optional<CoreError> check_host_target(const core::BotPairingRequestWire& request, std::string_view bot_user_id) {
  if (request.target.kind != core::PairingTargetKind::existing_bot) {
    return bot_error(kMismatch, "this code is for a new bot, not a host");
  }
  if (request.target.bot_user_id.value_or(std::string()) != bot_user_id) {
    return bot_error(kMismatch, "this code is for another bot");
  }
  return std::nullopt;
}

asio::awaitable<CoreResult<PairingLookup>> lookup_pairing_request(std::shared_ptr<core::AppState> state,
                                                                  std::string group_id, std::string typed_code) {
  const std::string normalized = normalize_pairing_code(typed_code);
  // A short code is refused before anything is sent: its hash would find nothing anyway.
  if (auto refused = check_code_length(normalized)) co_return std::unexpected(std::move(*refused));
  auto user_call = core::active_user_for_signing(state);
  auto user_id = co_await std::move(user_call);
  if (!user_id) co_return std::unexpected(std::move(user_id.error()));
  // The request carries a lookup value derived from the code, not the code itself. normalized is
  // kept because the answer is checked against it.
  const core::BotPairingLookupRequest request{.group_id = std::move(group_id),
                                              .code_lookup = pairing_code_lookup_base64(normalized),
                                              .user_id = std::move(*user_id)};
  const std::string path(core::kBotPairingLookupPath);
  auto read_call = core::ds_typed_read_text(state, path, core::RequestClass::Read, api::to_wire_json(request));
  auto body = co_await std::move(read_call);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto answer = core::read_pairing_lookup_response(*body);
  if (!answer) co_return std::unexpected(core::ds_decode_error(path, answer.error()));
  // The time is taken after the answer has arrived, so a request that ran out during the call is
  // refused.
  co_return check_lookup_answer(normalized, std::move(*answer), unix_now());
}

// Both the preview and create_bot come through here, so a creation passes the same checks as the
// preview before it.
asio::awaitable<CoreResult<NewBotPairing>> check_new_bot_pairing(std::shared_ptr<core::AppState> state,
                                                                 std::string group_id, std::string typed_code) {
  auto lookup_call = lookup_pairing_request(std::move(state), std::move(group_id), std::move(typed_code));
  auto lookup = co_await std::move(lookup_call);
  if (!lookup) co_return std::unexpected(std::move(lookup.error()));
  co_return check_new_bot_target(std::move(*lookup));
}

// Gathers what an admin needs to decide on a new bot, without creating or approving anything. The
// manifest is parsed and hashed before the channels are loaded, so a bad one fails early.
asio::awaitable<CoreResult<api::ordered_json>> preview_bot_pairing(std::shared_ptr<core::AppState> state,
                                                                   std::string group_id, std::string typed_code) {
  auto pairing_call = check_new_bot_pairing(state, group_id, std::move(typed_code));
  auto pairing = co_await std::move(pairing_call);
  if (!pairing) co_return std::unexpected(std::move(pairing.error()));
  auto parsed = manifest::parse_manifest(pairing->app.manifest);
  if (!parsed) co_return std::unexpected(CoreError::message("the App's manifest: " + parsed.error().text()));
  const auto digest = manifest::compute_manifest_hash(pairing->app.manifest);
  if (!digest) co_return std::unexpected(CoreError::message(digest.error().text()));
  auto user_call = core::active_user_for_signing(state);
  auto user_id = co_await std::move(user_call);
  if (!user_id) co_return std::unexpected(std::move(user_id.error()));
  auto channels_call = load_group_text_channels(state, std::move(group_id), std::move(*user_id));
  auto channels = co_await std::move(channels_call);
  if (!channels) co_return std::unexpected(std::move(channels.error()));
  // Only channels within the manifest's scope remain. The suggested grants and the "channels" list
  // are both built from this one result, so a suggestion does not draw on a channel that the list
  // leaves out.
  std::vector<manifest::ChannelGrant> named = manifest::retain_grants_in_scope(std::move(*channels), *parsed);
  // create_bot later compares app_hash and manifest_hash with the values sent back to it, so both
  // must be computed the same way in the two places. No earlier approval is read here, hence the
  // empty changes and the false widens.
  PendingApp review{.app_hash = pairing->app.app_hash,
                    .manifest_hash = manifest::digest_hex(*digest),
                    .manifest = *parsed,
                    .changes = {},
                    .widens = false,
                    .suggested_grants = manifest::suggest_grants_for_manifest(*parsed, named),
                    .source = pairing->app.source,
                    .developer_key = pairing->app.developer_key};
  api::ordered_json out = api::ordered_json::object();
  out["deviceName"] = api::text_or_null(pairing->lookup.request.device_name);
  out["app"] = pending_app_json(review);
  out["channels"] = api::to_wire_json(named);
  co_return out;
}

}  // namespace venlox::engine::bots
