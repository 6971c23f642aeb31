#pragma once
// An admin's side of a pairing code: the service's open request for the code is found by the
// code's hash, and believed only when the code derived from the request's own fields is the
// one typed and the request has not expired. The preview shows the App a new bot would run;
// creating a bot and adding a host check the same request again (nothing is kept between
// commands). Every refusal here is "<code>: <sentence>".
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "venlox/api/json.hpp"
#include "venlox/core/ds/bot_pairing_records.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::engine::bots {

// A request whose code matched and which was open at the lookup, with its decoded key.
struct PairingLookup {
  core::BotPairingRequestWire request;
  crypto::Bytes ephemeral_pub;  // 32 bytes
};

// A lookup for a new bot that names its App.
struct NewBotPairing {
  PairingLookup lookup;
  core::PairingApp app;
};

// "pairing_code_mismatch: the request was altered in transit (<detail>)".
core::CoreError request_altered_error(std::string_view detail);
// The same with the display text of `cause` as the detail.
core::CoreError request_altered_error_from(const core::CoreError& cause);

// The refusal of a normalised code that is not 8 characters long; none for one that is.
std::optional<core::CoreError> check_code_length(std::string_view normalized);

// What the service answered, judged against the normalised code at `now` (Unix seconds):
// no request, a request whose key or account key does not decode, whose code differs, or
// which has expired (at `expires_at` or later) is refused.
core::CoreResult<PairingLookup> check_lookup_answer(std::string_view normalized,
                                                    core::BotPairingLookupResponse answer, std::int64_t now);

// A request for a further host is refused, so is one that does not name its App.
core::CoreResult<NewBotPairing> check_new_bot_target(PairingLookup lookup);
// A request for a new bot is refused, so is one for another bot than `bot_user_id`.
std::optional<core::CoreError> check_host_target(const core::BotPairingRequestWire& request,
                                                 std::string_view bot_user_id);

boost::asio::awaitable<core::CoreResult<PairingLookup>> lookup_pairing_request(std::shared_ptr<core::AppState> state,
                                                                               std::string group_id,
                                                                               std::string typed_code);
boost::asio::awaitable<core::CoreResult<NewBotPairing>> check_new_bot_pairing(std::shared_ptr<core::AppState> state,
                                                                              std::string group_id,
                                                                              std::string typed_code);

// {deviceName, app (the App's review), channels}: what a new bot would run and read.
boost::asio::awaitable<core::CoreResult<api::ordered_json>> preview_bot_pairing(
    std::shared_ptr<core::AppState> state, std::string group_id, std::string typed_code);

// The current Unix second.
std::int64_t unix_now();

}  // namespace venlox::engine::bots
