/*
 * Asks a server to prove, by signing a fresh nonce, that it holds its identity key, and compares
 * the proved key with the one pinned for that server. The probe sends the nonce and has the answer
 * verified, the comparison turns the outcome into a verdict, and resolve_ds_endpoint acts on that
 * verdict as the gate. The result is kept in the context's identity_state, so once a check is
 * confirmed or stopped, later calls answer without a request. A failed request or an invalid proof
 * leaves the state unchecked, and the next call probes again.
 */
#include "venlox/core/server/identity.hpp"

#include "venlox/core/net/shared_http_client.hpp"
#include "venlox/core/process_context.hpp"

#include <boost/asio/system_executor.hpp>

#include "venlox/api/codec.hpp"
#include "venlox/api/server_identity.hpp"
#include "venlox/api/wire_values.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/paths.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/server/active_server.hpp"
#include "venlox/core/server/deployment.hpp"
#include "venlox/crypto/mldsa.hpp"
#include "venlox/crypto/random.hpp"

namespace venlox::core {

namespace {

namespace asio = boost::asio;

constexpr std::size_t kNonceBytes = 32;

std::expected<void, CoreError> identity_changed() {
  return std::unexpected(CoreError::user(CoreErrorCode::ServerIdentityChanged));
}

// The state after a confirmed or stopped check, as the gate answers it; nothing while unchecked.
std::optional<std::expected<void, CoreError>> settled_answer(const ServerContext& server) {
  switch (server.identity_state.load()) {
    case kIdentityConfirmed: return std::expected<void, CoreError>{};
    // Repeats the error that the failed comparison returned, so later gated calls fail the same
    // way as the one that found the change.
    case kIdentityStopped: return identity_changed();
    default: return std::nullopt;
  }
}

}  // namespace

std::string identity_outcome_debug(const IdentityOutcome& outcome) {
  if (const auto* proved = std::get_if<IdentityProved>(&outcome)) return "Proved(" + proved->key + ")";
  return std::holds_alternative<IdentityNoKey>(outcome) ? "NoKey" : "Invalid";
}

// Gives the key only if the body and the key parse, the signature has its exact length and
// ML-DSA-44 accepts it over the message built from this nonce. A failure at any step gives
// nothing, so the caller cannot tell which step failed.
std::optional<std::string> verify_identity_proof(std::span<const std::uint8_t> nonce, std::string_view body) {
  auto proof = api::read_wire_text<api::IdentityProof>(body);
  if (!proof) return std::nullopt;
  auto key = api::parse_identity_key(proof->key);
  if (!key) return std::nullopt;
  auto signature = api::base64_decode(proof->signature);
  if (!signature || signature->size() != api::kIdentityProofSignatureBytes) return std::nullopt;
  const auto key_bytes = api::identity_key_bytes(*key);
  const std::string message = api::identity_proof_message(nonce);
  const auto verified = crypto::mldsa::verify(crypto::mldsa::ParameterSet::MlDsa44, key_bytes, crypto::as_bytes(message),
                                              crypto::ByteView(), *signature);
  if (!verified) return std::nullopt;
  // The key goes back as the text the server sent, not in its parsed form, because pins are
  // compared as text.
  return std::move(proof->key);
}

// An error here means there was no answer to judge; a 404 or a 2xx answer gives an outcome, even
// if the proof is bad. The client and origin are taken by value so that the coroutine owns them
// while suspended, but the pool is only referenced and must outlive the call.
asio::awaitable<std::expected<IdentityOutcome, IdentityFetchFailure>> probe_server_identity(
    asio::thread_pool& pool, std::shared_ptr<const net::HttpClient> client, std::string origin) {
  // A new nonce for each probe ties the signature to this request: a proof recorded for another
  // nonce does not verify.
  auto nonce = crypto::random_bytes(kNonceBytes);
  if (!nonce) {
    auto failure = std::make_shared<const SendError>(SendError::tcp("no random bytes for the identity nonce"));
    co_return std::unexpected(IdentityFetchFailure{std::nullopt, std::move(failure)});
  }
  net::HttpRequest request;
  // The 32 bytes become 43 characters of unpadded base64url, whose alphabet needs no escaping in a
  // query.
  request.url = origin + "/v1/deployment/identity?nonce=" + api::base64url_encode_unpadded(*nonce);
  request.headers.emplace_back("cache-control", "no-cache");
  auto exchange = perform_request(pool, std::move(client), std::move(request));
  auto response = co_await std::move(exchange);
  if (!response) {
    co_return std::unexpected(IdentityFetchFailure{std::nullopt, std::make_shared<const SendError>(response.error())});
  }
  // Tested ahead of the general status check, which would otherwise turn "this server has no key"
  // into a failed request.
  if (response->status == 404) co_return IdentityOutcome{IdentityNoKey{}};
  if (response->status < 200 || response->status > 299) {
    // Exactly one of the two parts is set: a status with no transport error here, a transport
    // error with no status above. Callers test the status first and follow the transport pointer
    // only when there is none.
    co_return std::unexpected(IdentityFetchFailure{response->status, nullptr});
  }
  const std::string_view body(reinterpret_cast<const char*>(response->body.data()), response->body.size());
  if (auto key = verify_identity_proof(*nonce, body)) co_return IdentityOutcome{IdentityProved{std::move(*key)}};
  co_return IdentityOutcome{IdentityInvalid{}};
}

// With a pin, anything but the same proved key counts as a change, so a 404 from a server that was
// pinned gives Changed. Without a pin the same 404 gives NothingToPin, a proved key gives ToPin
// and a bad proof gives Invalid.
PinVerdict compare_identity_pin(const std::optional<std::string>& pinned, const IdentityOutcome& outcome) {
  const auto* proved = std::get_if<IdentityProved>(&outcome);
  if (pinned) return proved && proved->key == *pinned ? PinVerdict::Match : PinVerdict::Changed;
  if (proved) return PinVerdict::ToPin;
  return std::holds_alternative<IdentityNoKey>(outcome) ? PinVerdict::NothingToPin : PinVerdict::Invalid;
}

asio::awaitable<std::expected<void, CoreError>> resolve_ds_endpoint(ProcessContext& process, const DataPaths& paths) {
  ServerContext& context = process.server();
  if (auto settled = settled_answer(context)) co_return std::move(*settled);
  // With no chosen server the gate lets the caller pass but leaves the state unchecked, so a
  // server made active later is still probed.
  const auto server = active_server(context);
  if (!server) co_return std::expected<void, CoreError>{};

  // Held until the coroutine ends, probe included, so that callers arriving together cause one
  // request and the others find its result.
  auto guard = co_await context.identity_lock.lock();
  // Another request may have finished the check while this one waited.
  if (auto settled = settled_answer(context)) co_return std::move(*settled);

  auto client = net::shared_http_client(process.net(), nullptr);
  auto probe = probe_server_identity(process.request_pool(), std::move(client), server->origin);
  auto probed = co_await std::move(probe);
  if (!probed) {
    if (probed.error().status) {
      co_return std::unexpected(CoreError::message(fmt::format("identity proof answered {}", *probed.error().status)));
    }
    co_return std::unexpected(CoreError::network(error_chain_text(*probed.error().transport)));
  }
  switch (compare_identity_pin(server->identity_key, *probed)) {
    case PinVerdict::Match:
    case PinVerdict::NothingToPin:
      context.identity_state.store(kIdentityConfirmed);
      co_return std::expected<void, CoreError>{};
    case PinVerdict::ToPin:
      // The pin is handed over before the state turns confirmed, because settled calls return
      // early and never come back to this step.
      pin_server_identity(context, paths.data_dir(), server->origin, std::get<IdentityProved>(*probed).key);
      context.identity_state.store(kIdentityConfirmed);
      co_return std::expected<void, CoreError>{};
    case PinVerdict::Changed:
      diag_logf("[server] {} no longer proves the identity pinned at first contact; stopping", server->origin);
      context.identity_state.store(kIdentityStopped);
      co_return identity_changed();
    case PinVerdict::Invalid:
      diag_logf("[server] {} sent an identity proof that does not verify", server->origin);
      // The state is not changed here, so a later call may still succeed; only a changed identity
      // stops the server.
      co_return std::unexpected(CoreError::user(CoreErrorCode::ServerNotVenlox));
  }
  co_return std::expected<void, CoreError>{};
}

}  // namespace venlox::core
