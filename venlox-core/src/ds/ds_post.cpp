/*
 * Posts JSON bodies to the delivery service, either signed with the device key or carrying a
 * session token. The signed path is ds_post: prepare_ds_post checks the gates, finds user and
 * device and signs, then send_prepared_ds_post sends, may resend once, and screens the answer.
 * ds_post_session shares the gates, the single attempt and the 426 screening, but neither signs
 * nor resends. Statuses other than 426 and a revoked-device 401 reach the caller as ordinary
 * responses. Shared state, such as the signer cache, the account database and the signed-in user,
 * is reached through AppState.
 */
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/core/ds/prepared_post.hpp"

#include "venlox/core/net/path_memory.hpp"

#include <chrono>

#include <fmt/core.h>

#include "venlox/api/codec.hpp"
#include "venlox/core/accounts_index.hpp"
#include "venlox/core/ds/account_keys_call.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/catch_up_call.hpp"
#include "venlox/core/ds/confirmed_heads.hpp"
#include "venlox/core/ds/current_device.hpp"
#include "venlox/core/ds/device_signer.hpp"
#include "venlox/core/ds/ds_gates.hpp"
#include "venlox/core/ds/ds_refused.hpp"
#include "venlox/core/ds/key_package_calls.hpp"
#include "venlox/core/ds/mls_state_calls.hpp"
#include "venlox/core/http_status.hpp"
#include "venlox/core/net/http3_transport.hpp"
#include "venlox/core/net/reachability.hpp"
#include "venlox/core/net/send_request.hpp"
#include "venlox/core/net/shared_http_client.hpp"
#include "venlox/core/process_context.hpp"
#include "venlox/core/request_id.hpp"
#include "venlox/core/server/client_policy.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::core {

namespace {

// The result is a view into s and must not outlive it. For " ab " first is 1 and the last match is
// 2, giving length 2 - 1 + 1 = 2. Text of only whitespace returns early, since npos would spoil
// that sum.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// A header value the HTTP layer would refuse: control characters other than tab. Refusing
// them here keeps a user or device id from adding lines to the request head.
bool header_value_refused(std::string_view value) {
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative, fall
  // below 0x20 and be refused as control characters.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

CoreError transport_failure(std::string_view prefix, const SendError& failure) {
  // The transport's failure stays attached, so callers can tell "could not reach the
  // service" from other failures without reading the text.
  return CoreError::message(fmt::format("{}: {}", prefix, error_chain_text(failure)),
                            std::make_shared<const SendError>(failure));
}

// A missing body and a failed read both give an empty string, so an error report built from the
// text can still be made from the status alone.
asio::awaitable<std::string> body_text_or_empty(net::HttpResponse& response) {
  if (!response.body) co_return std::string();
  auto bytes = co_await net::read_body(*response.body);
  if (!bytes) co_return std::string();
  co_return text::utf8_lossy(*bytes);
}

// The signature of the canonical text: from the cached signer, else from the key pair
// loaded out of the account database (which is then cached).
asio::awaitable<CoreResult<crypto::Bytes>> sign_for_device(std::shared_ptr<AppState> state,
                                                           const std::string& user_id, const std::string& device_id,
                                                           crypto::ByteView message) {
  SignerCache& signers = state->ds().signers;
  // A cached signer answers without taking the database lock.
  if (auto signer = cached_device_signer(signers, user_id, device_id)) co_return sign_with_cached_signer(signer, message);

  auto& slot = *state->db();
  // The connection is looked at only once the lock is held, and the guard stays in this frame
  // while the key is loaded. An empty connection is reported as not being signed in.
  auto guard = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(CoreError::message("not signed in for DS request signing"));
  auto key_pair = load_device_signer(*slot.connection, signers, user_id, device_id, grovekit::SignatureScheme::MLDSA44);
  if (!key_pair) co_return std::unexpected(std::move(key_pair.error()));
  // Caching may yield no signer; the loaded key pair then signs directly below, so the request
  // still gets its signature.
  if (auto signer = cache_device_signer(signers, user_id, device_id, *key_pair)) {
    co_return sign_with_cached_signer(signer, message);
  }
  auto signature = key_pair->sign(message);
  if (!signature) {
    co_return std::unexpected(CoreError::message(fmt::format("ds_post sign: {}", crypto::crypto_error_name(signature.error()))));
  }
  co_return std::move(*signature);
}

// After a revoked-device answer: mark this device when it is still the one signed in.
asio::awaitable<CoreError> note_device_revoked(std::shared_ptr<AppState> state, const std::string& path,
                                               const std::string& user_id, const std::string& device_id) {
  auto note_call = note_current_device_revoked(state, user_id, device_id, path);
  // The outcome of the note is not looked at: the caller gets the revoked error either way.
  co_await std::move(note_call);
  co_return CoreError::device_revoked();
}

}  // namespace

// Paths are compared whole, so one with a query or a trailing slash gets the default limit. An
// endpoint whose answers may outgrow that default has to be added to the list.
std::size_t ds_response_limit(std::string_view path) {
  static constexpr std::string_view kLargeAnswers[] = {kCatchUpPath,          kFetchWelcomesPath,
                                                       kConversationStatePath, kCommitsSincePath,
                                                       kRosterIdentitiesPath,  kRegisteredDevicesPath,
                                                       kAccountKeysPath};
  for (const auto large : kLargeAnswers)
    if (path == large) return kLargeDsAnswerLimit;
  return net::kDefaultResponseLimit;
}

// Trailing slashes are dropped because callers append a path directly: a base ending in "//" plus
// "/v1/directory/users" then has a single slash at the join. No value means the address is not
// configured, which the posting functions turn into an error.
std::optional<std::string> delivery_base_url(const AppConfig& config) {
  if (config.api_url.empty()) return std::nullopt;
  std::string base = config.api_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

void add_client_headers(const AppConfig& config, net::HttpRequest& request) {
  if (config.client_platform) {
    request.headers.emplace_back("x-venlox-client-platform", std::string(client_platform_name(static_cast<ClientPlatform>(*config.client_platform))));
    request.headers.emplace_back("x-venlox-client-version", config.client_version);
  }
  // The developer key is added only if it is non-blank after trimming and the address yields a
  // host that is not the default API host. Each failed condition leaves the request without the
  // header and raises no error.
  if (!config.dev_access_key || config.api_url.empty()) return;
  const std::string_view key = trim(*config.dev_access_key);
  if (key.empty()) return;
  const std::string address(trim(config.api_url));
  if (!url_host(address) || is_default_api_host(address)) return;
  request.headers.emplace_back(std::string(kHeaderDevKey), std::string(key));
}

// The signed-in session wins; the accounts index on disk is read only when there is no session or
// its user id is empty. An empty id counts as absent in both places, so a returned id is never
// empty.
asio::awaitable<CoreResult<std::string>> active_user_for_signing(std::shared_ptr<AppState> state) {
  const auto session = co_await state->ds().signed_in_user.get();
  if (session && !session->user_id.empty()) co_return session->user_id;
  auto index = load_accounts_index(state->paths());
  if (!index) co_return std::unexpected(std::move(index.error()));
  if (index->last_active_user && !index->last_active_user->empty()) co_return *index->last_active_user;
  co_return std::unexpected(CoreError::message("no active user for DS request signing"));
}

// Makes one attempt and logs its failure. The request is taken by value and given a new request
// id, so a resend appears in the log under an id of its own. A non-2xx status is logged but still
// returned as a response, leaving its meaning to the caller.
asio::awaitable<std::expected<net::HttpResponse, SendError>> send_ds_attempt(
    std::shared_ptr<AppState> state, net::HttpRequest request, std::string path,
    std::shared_ptr<const std::string> overlay) {
  const std::string request_id = new_request_id();
  request.headers.emplace_back(std::string(kHeaderRequestId), request_id);
  // A placeholder, since the variable needs a value before the branch; both branches below replace
  // it.
  std::expected<net::HttpResponse, SendError> result = std::unexpected(SendError::tcp("builder error"));
  // Runs after the request id is added, so it covers the whole header list. A refused request
  // never reaches a transport.
  const bool refused = std::any_of(request.headers.begin(), request.headers.end(),
                                   [](const auto& header) { return header_value_refused(header.second); });
  if (refused) {
    result = std::unexpected(SendError::tcp("builder error: failed to parse header value"));
  } else {
    auto transport = net::build_http3_transport(state->process().net(), state->runtime(), state->paths().server_data_dir());
    // A set overlay address selects the client and also forces tcp_only below, so such a request
    // does not try HTTP/3.
    auto client = net::shared_http_client(state->process().net(), overlay);
    // Never as 0-RTT early data: an early request can be replayed by anyone who saw it,
    // and a replayed signed read still discloses and costs.
    net::SendOptions options{.label = path,
                             .tcp_only = overlay != nullptr,
                             .assume_h3 = true,
                             .no_early_data = true};
    auto send_request_call = net::send_request(transport, *client, std::move(request), std::move(options));
    result = co_await std::move(send_request_call);
  }
  if (!result) {
    diag_logf("[ds] {} \u2192 transport error req={}: {}", path, request_id, error_chain_text(result.error()));
  } else if (result->status < 200 || result->status > 299) {
    diag_logf("[ds] {} \u2192 {} req={}", path, http_status_text(result->status), request_id);
  }
  co_return result;
}

// Tells send_prepared_ds_post whether a second try is allowed. Only a failure to connect over TCP
// qualifies, because then the request cannot have reached the server; a later failure might mean
// it was already acted on.
bool is_resendable_failure(const SendError& failure) {
  // The HTTP/3 path reports only failures that may have reached the server; one that
  // cannot have was already carried over TCP by the transport.
  if (failure.path() == SendError::Path::Http3) return false;
  return failure.tcp_failure() == SendError::TcpFailure::Connect;
}

// A 401 alone is not enough. The header must equal "device_revoked" exactly, because a true result
// makes the caller mark this device as revoked.
bool is_device_revoked_answer(const net::HttpResponse& response) {
  if (response.status != 401) return false;
  auto value = response.header(kHeaderAuthError);
  if (!value) return false;
  for (unsigned char c : *value) {
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return false;
  }
  return *value == "device_revoked";
}

// Turns a 426 into an error and hands on other statuses, including 401 and 500, with the body
// unread. The 426 body decides between upgrade_required, when accept_upgrade_required takes it,
// and a general HTTP error.
asio::awaitable<CoreResult<net::HttpResponse>> screen_ds_response(net::HttpResponse response, std::string path,
                                                                  std::shared_ptr<AppState> state) {
  if (response.status != 426) co_return std::move(response);
  auto body_text_or_empty_call = body_text_or_empty(response);
  const std::string body = co_await std::move(body_text_or_empty_call);
  if (accept_upgrade_required(*state, path, body)) co_return std::unexpected(CoreError::upgrade_required());
  co_return std::unexpected(ds_http_error("ds", path, 426, body));
}

// Builds and signs the request without sending it. The cheap refusals come first: no address, a
// closed gate, no user, no device id or a device already known to be revoked each end the call
// before a key is touched.
asio::awaitable<CoreResult<PreparedDsPost>> prepare_ds_post(crypto::Bytes body, std::shared_ptr<AppState> state,
                                                            std::string path) {
  auto base = delivery_base_url(state->config());
  if (!base) co_return std::unexpected(CoreError::message("venlox_delivery_url not configured"));
  auto gate_check = pass_ds_gates(state);
  if (auto gates = co_await std::move(gate_check); !gates) co_return std::unexpected(std::move(gates.error()));

  auto active_user_for_signing_call = active_user_for_signing(state);
  auto user_id = co_await std::move(active_user_for_signing_call);
  if (!user_id) co_return std::unexpected(std::move(user_id.error()));
  const auto device_id = co_await state->ds().device_id.get();
  if (!device_id) co_return std::unexpected(CoreError::message("device_id not set for DS request signing"));
  if (is_device_revoked(*state, *user_id, *device_id)) co_return std::unexpected(CoreError::device_revoked());

  const auto timestamp = static_cast<std::int64_t>(net::unix_time_secs());
  // The signature covers the method, path, timestamp and body. The same timestamp must go into the
  // header below and the body must stay byte for byte as it is here, or the signature no longer
  // matches the request.
  const std::string canonical = ds_canonical_string("POST", path, timestamp, body);
  // sign_for_device takes the ids by reference and the text as a view, so user_id, device_id and
  // canonical must stay in this frame until the await has finished.
  auto sign_for_device_call = sign_for_device(state, *user_id, *device_id, crypto::as_bytes(canonical));
  auto signature = co_await std::move(sign_for_device_call);
  if (!signature) co_return std::unexpected(std::move(signature.error()));

  // The ids that signed are kept with the request, so a later revoked answer is tied to them even
  // if another account has signed in meanwhile.
  PreparedDsPost post{.path = path,
                      .user_id = *user_id,
                      .device_id = *device_id,
                      .request = net::HttpRequest{.method = "POST", .url = *base + path,
                                                  .response_limit = ds_response_limit(path)},
                      .overlay = overlay_route_address(*state)};
  net::HttpRequest& request = post.request;
  add_client_headers(state->config(), request);
  request.headers.emplace_back(std::string(kHeaderUser), *user_id);
  request.headers.emplace_back(std::string(kHeaderDevice), *device_id);
  request.headers.emplace_back(std::string(kHeaderTimestamp), std::to_string(timestamp));
  request.headers.emplace_back(std::string(kHeaderSignature), api::base64_encode(*signature));
  request.headers.emplace_back("Content-Type", "application/json");
  // The body is moved only now because the canonical string above needed it.
  request.body = std::move(body);
  co_return post;
}

asio::awaitable<CoreResult<net::HttpResponse>> send_prepared_ds_post(PreparedDsPost post,
                                                                     std::shared_ptr<AppState> state,
                                                                     RequestClass request_class) {
  // Refers into post, which lives in this frame. Only post.request is moved out below, so the path
  // stays readable for the resend and the error text.
  const std::string& path = post.path;
  // The copy for a resend is made before the first try, so the second does not depend on it.
  std::optional<net::HttpRequest> resend;
  // A Write gets no copy and is therefore sent at most once. For other classes the copy keeps its
  // signature and timestamp, and send_ds_attempt adds the new request id.
  if (request_class != RequestClass::Write) resend = post.request;

  auto send_ds_attempt_call = send_ds_attempt(state, std::move(post.request), path, post.overlay);
  auto result = co_await std::move(send_ds_attempt_call);
  // The second result replaces the first, and no third try follows, so the error reported is that
  // of the last attempt.
  if (!result && resend && is_resendable_failure(result.error())) {
    diag_logf("[ds] {}: resending once after a connection failure", path);
    net::build_http3_transport(state->process().net(), state->runtime(), state->paths().server_data_dir())
        ->resends.fetch_add(1);
    auto resend_call = send_ds_attempt(state, std::move(*resend), path, post.overlay);
    result = co_await std::move(resend_call);
  }
  if (!result) co_return std::unexpected(transport_failure(fmt::format("ds_post {}", path), result.error()));

  auto screen_ds_response_call = screen_ds_response(std::move(*result), path, state);
  auto screened = co_await std::move(screen_ds_response_call);
  if (!screened) co_return std::unexpected(std::move(screened.error()));
  // Screening has already turned a 426 into an error, so what arrives here is a response with
  // another status.
  if (is_device_revoked_answer(*screened)) {
    auto note_device_revoked_call = note_device_revoked(state, path, post.user_id, post.device_id);
    CoreError revoked = co_await std::move(note_device_revoked_call);
    co_return std::unexpected(std::move(revoked));
  }
  co_return std::move(*screened);
}

// state is copied into the first step and moved into the second, because both need it. The request
// class matters only for sending, where it decides about the resend.
asio::awaitable<CoreResult<net::HttpResponse>> ds_post(crypto::Bytes body, std::shared_ptr<AppState> state,
                                                       std::string path, RequestClass request_class) {
  auto preparing = prepare_ds_post(std::move(body), state, std::move(path));
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  auto sending = send_prepared_ds_post(std::move(*prepared), std::move(state), request_class);
  co_return co_await std::move(sending);
}

// A quick probe that says false only when a connection was tried and not accepted within 500 ms.
// With an overlay route, no configured address, or a URL without host or port there is nothing to
// test directly, so it says true and leaves the real request to report any failure.
asio::awaitable<bool> delivery_service_takes_connections(std::shared_ptr<AppState> state) {
  constexpr std::chrono::milliseconds kConnectLimit{500};
  if (overlay_route_address(*state)) co_return true;
  auto base = delivery_base_url(state->config());
  auto url = base ? net::parse_url(*base) : std::nullopt;
  if (!url || url->host.empty() || !url->port) co_return true;
  auto probe = net::takes_connections(url->host, *url->port, kConnectLimit);
  co_return co_await std::move(probe);
}

// The variant without a device signature: it needs no signed-in user or device id and adds no
// user, device or signature headers. A connection failure is returned after one attempt, and a
// revoked-device 401 is passed back as a plain response. label only opens the text of a transport
// error.
asio::awaitable<CoreResult<net::HttpResponse>> ds_post_session(crypto::Bytes body, std::shared_ptr<AppState> state,
                                                               std::string path, std::string label,
                                                               std::optional<SecretText> session_token) {
  auto base = delivery_base_url(state->config());
  if (!base) co_return std::unexpected(CoreError::message("venlox_delivery_url not configured"));
  auto gate_check = pass_ds_gates(state);
  if (auto gates = co_await std::move(gate_check); !gates) co_return std::unexpected(std::move(gates.error()));

  auto overlay = overlay_route_address(*state);
  net::HttpRequest request{.method = "POST", .url = *base + path};
  add_client_headers(state->config(), request);
  request.headers.emplace_back("Content-Type", "application/json");
  // Without a token the request still goes out, just with no session header.
  if (session_token) request.headers.emplace_back(std::string(kHeaderSession), std::string(session_token->view()));
  request.body = std::move(body);

  auto send_ds_attempt_call = send_ds_attempt(state, std::move(request), path, overlay);
  auto result = co_await std::move(send_ds_attempt_call);
  if (!result) co_return std::unexpected(transport_failure(fmt::format("{} {}", label, path), result.error()));
  auto screen_ds_response_call = screen_ds_response(std::move(*result), path, state);
  co_return co_await std::move(screen_ds_response_call);
}

}  // namespace venlox::core
