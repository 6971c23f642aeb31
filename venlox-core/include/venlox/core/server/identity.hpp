#pragma once
// Every deployment holds an ML-DSA-44 identity key and proves it by signing a fresh nonce
// of ours. The first proved key is pinned; a server that stops proving the pinned key is
// cut off for the rest of the run. resolve_ds_endpoint is the gate every delivery-service
// request passes first.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/http_status.hpp"
#include "venlox/core/net/http_client.hpp"

namespace venlox::core {

// 0 unchecked, 1 confirmed, 2 stopped (identity changed; final for the process).
inline constexpr std::uint8_t kIdentityUnchecked = 0;
inline constexpr std::uint8_t kIdentityConfirmed = 1;
inline constexpr std::uint8_t kIdentityStopped = 2;

struct IdentityProved {
  std::string key;  // the IdentityKey text exactly as received
};
struct IdentityNoKey {};
struct IdentityInvalid {};
using IdentityOutcome = std::variant<IdentityProved, IdentityNoKey, IdentityInvalid>;
// "Proved(<key>)", "NoKey", "Invalid"
std::string identity_outcome_debug(const IdentityOutcome& outcome);

// Why a proof could not be fetched: a status outside 2xx other than 404, or the transport.
struct IdentityFetchFailure {
  std::optional<std::uint16_t> status;
  std::shared_ptr<const SendError> transport;
};

// The proved key text, or nothing when the body is not a valid proof over the nonce.
std::optional<std::string> verify_identity_proof(std::span<const std::uint8_t> nonce, std::string_view body);

// GET <origin>/v1/deployment/identity?nonce=<32 fresh bytes, base64url> (no-cache).
boost::asio::awaitable<std::expected<IdentityOutcome, IdentityFetchFailure>> probe_server_identity(
    boost::asio::thread_pool& pool, std::shared_ptr<const net::HttpClient> client, std::string origin);

enum class PinVerdict : std::uint8_t { Match, ToPin, NothingToPin, Changed, Invalid };
PinVerdict compare_identity_pin(const std::optional<std::string>& pinned, const IdentityOutcome& outcome);

// The identity gate: confirmed -> success; stopped -> server_identity_changed without any
// traffic; the default deployment -> success; otherwise one probe at a time, compared with
// the pin (pinning a first-seen key).
class ProcessContext;
class DataPaths;
boost::asio::awaitable<std::expected<void, CoreError>> resolve_ds_endpoint(ProcessContext& process,
                                                                           const DataPaths& paths);

}  // namespace venlox::core
