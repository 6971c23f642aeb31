#pragma once
// This device's certificate at the delivery service: the account identity key's signature
// over the device's two MLS signature keys, published after sign-in and at unlock when
// something that went into it changed, and the local record (kv "device_cert_published")
// of what the last publication covered.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/ds/account_calls.hpp"
#include "venlox/core/ds_state.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::engine {

namespace asio = boost::asio;

inline constexpr std::string_view kDeviceCertPublishedKey = "device_cert_published";
inline constexpr std::string_view kEnrollmentApproverKey = "enrollment_approver_device_id";

// The public halves of the device's Ed25519 and ML-DSA-44 signature keys.
struct DevicePublicKeys {
  crypto::Bytes ed25519;
  crypto::Bytes mldsa;
};

// The device's two stored signer pairs (made and stored when missing), public halves only.
// Runs while the caller holds the database slot.
core::CoreResult<DevicePublicKeys> device_signer_public_keys(core::db::Connection& db, core::SignerCache& signers,
                                                             std::string_view user_id, std::string_view device_id);

// The 2,420-byte certificate signed by the user's account identity key (hedged, empty context).
asio::awaitable<core::CoreResult<crypto::Bytes>> sign_device_cert(std::shared_ptr<core::AppState> state,
                                                                  std::string user_id, std::string device_id,
                                                                  DevicePublicKeys keys, std::uint64_t issued_at,
                                                                  std::uint32_t identity_version);

// What the fingerprint of a publication hashes: a domain prefix, then each input with its
// u64 big-endian length; the stored published key behind a presence byte.
crypto::Bytes device_cert_marker_input(std::string_view user_id, std::string_view device_id,
                                       crypto::ByteView ed25519_device_pub, crypto::ByteView mldsa_device_pub,
                                       crypto::ByteView account_id_pub,
                                       std::optional<crypto::ByteView> stored_published_key);

// The fingerprint of everything a publication covered: 64 lowercase hex digits of SHA-256.
std::string device_cert_marker_digest(std::string_view user_id, std::string_view device_id,
                                      crypto::ByteView ed25519_device_pub, crypto::ByteView mldsa_device_pub,
                                      crypto::ByteView account_id_pub,
                                      std::optional<crypto::ByteView> stored_published_key);

// Makes sure the delivery service holds a current certificate of this device. True when
// one was published, false when this device holds no identity key for the user. Work bound
// to an unlock passes that unlock's database generation and stands down once it has moved.
asio::awaitable<core::CoreResult<bool>> ensure_device_cert(std::shared_ptr<core::AppState> state,
                                                           std::string user_id, std::string device_id,
                                                           std::optional<std::uint64_t> unlock_generation);

// A device whose certificate is renewed: its id and the two keys the renewal certifies.
struct StaleDeviceCert {
  std::string device_id;
  DevicePublicKeys keys;
};

// Whether a listed device carries a certificate this account issued under an identity
// version older than `identity_version` (and is not revoked, and lists both keys). A device
// without a certificate is never stale: nothing here vouches for keys the service alone holds.
bool is_stale_device_cert(const core::DeviceRow& row, std::int64_t identity_version);

// The stale devices in list order with their keys decoded; the first undecodable key fails it.
core::CoreResult<std::vector<StaleDeviceCert>> stale_device_certs(const std::vector<core::DeviceRow>& devices,
                                                                  std::int64_t identity_version);

// Signs again, under the account's current identity version, the certificates of its
// devices that an identity change left behind, and uploads them in one request (none when
// nothing is stale). The count of renewed certificates; work bound to an unlock stands down
// once it has ended.
asio::awaitable<core::CoreResult<std::uint32_t>> resign_stale_device_certs(
    std::shared_ptr<core::AppState> state, std::string user_id, std::optional<std::uint64_t> unlock_generation);

// Records the device that approved this device's enrollment.
core::CoreResult<void> set_enrollment_approver(core::db::Connection& db, std::string_view approver_device_id);

}  // namespace venlox::engine
