#pragma once
// The one road of every delivery-service request made for this device: a JSON POST to a
// path under /v1/, signed with the device's ML-DSA-44 key, behind the gates for an
// outdated client, a changed server identity and a revoked device; and the session-token
// style that sign-in uses before the device has its key.
#include <optional>
#include <string>
#include <string_view>

#include "venlox/core/ds/signed_request.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/net/http_client.hpp"
#include "venlox/core/net/http_types.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/secret_text.hpp"
#include "venlox/core/state.hpp"

namespace venlox::core {

// The most bytes a delivery-service answer may hold; a larger body is refused before it is
// held. Two kinds of answer grow without a bound of their own and take the large limit:
// - what a group piled up while this device was away (catch-up, welcomes, the commit-log
//   reads). The service does not page them, and a device back after weeks away from a busy
//   group is owed every envelope since (each some 5 to 6 KB with its signature), so the
//   limit sits far above any honest backlog: a refused catch-up would never move its
//   cursor, and no later message of that group would arrive;
// - the reads of every member's identities, devices or account keys, which grow with the
//   size of a group (several KB for each user).
// Every other answer is a small record, held to net::kDefaultResponseLimit.
inline constexpr std::size_t kLargeDsAnswerLimit = std::size_t{256} << 20;
std::size_t ds_response_limit(std::string_view path);

// The configured delivery address without its trailing "/"s; none when not configured.
std::optional<std::string> delivery_base_url(const AppConfig& config);

// The client platform and version headers, and the developer key header unless the
// delivery address is the built-in default API host.
void add_client_headers(const AppConfig& config, net::HttpRequest& request);

// The user on whose behalf requests are signed: the signed-in user, else the accounts
// index's last active user.
asio::awaitable<CoreResult<std::string>> active_user_for_signing(std::shared_ptr<AppState> state);

// One try: a fresh request id, the transport (HTTP/3 tried at once, never 0-RTT early
// data), a log line for a failure or a non-2xx answer.
asio::awaitable<std::expected<net::HttpResponse, SendError>> send_ds_attempt(
    std::shared_ptr<AppState> state, net::HttpRequest request, std::string path,
    std::shared_ptr<const std::string> overlay);

// Whether a failed try may be sent once more: only when it cannot have reached the server
// and was not a time-out.
bool is_resendable_failure(const SendError& failure);

// 401 with "x-venlox-auth-error: device_revoked".
bool is_device_revoked_answer(const net::HttpResponse& response);

// The 426 screening: an accepted upgrade-required body records the blocked policy and
// gives UpgradeRequired; another 426 body gives the status error; other answers pass.
asio::awaitable<CoreResult<net::HttpResponse>> screen_ds_response(net::HttpResponse response, std::string path,
                                                                  std::shared_ptr<AppState> state);

// The device-signed POST. The answer comes back whatever its status, except 426 and the
// revoked-device answer, which become errors.
asio::awaitable<CoreResult<net::HttpResponse>> ds_post(crypto::Bytes body, std::shared_ptr<AppState> state,
                                                       std::string path, RequestClass request_class);

// Whether the delivery service takes connections at this moment (a TCP connection to its
// address, opened and closed at once). True when it cannot be told: no address, or requests
// go through the overlay, whose relays alone reach the server.
asio::awaitable<bool> delivery_service_takes_connections(std::shared_ptr<AppState> state);

// The session-token POST: one try, never resent; the token (when given) in X-Venlox-Session,
// its last use here.
// A transport failure reads "<label> <path>: <error>".
asio::awaitable<CoreResult<net::HttpResponse>> ds_post_session(crypto::Bytes body, std::shared_ptr<AppState> state,
                                                               std::string path, std::string label,
                                                               std::optional<SecretText> session_token);

}  // namespace venlox::core
