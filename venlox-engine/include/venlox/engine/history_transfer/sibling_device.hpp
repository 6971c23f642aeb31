#pragma once
// Another device of this account, as the delivery service lists it and as its certificate
// proves it: the certificate checked against the account's identity key before any key of the
// device is trusted.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/ds/account_calls.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::engine::history_transfer {

struct SiblingDevice {
  std::string device_id;
  std::optional<std::string> device_name;
  std::optional<std::string> last_seen;
  crypto::Bytes device_cert;
  crypto::Bytes mls_signature_pub;     // Ed25519
  crypto::Bytes mls_signature_pub_pq;  // ML-DSA-44
  std::uint32_t identity_version = 0;
  std::uint64_t issued_at = 0;
};

// The device, or why it is not usable: "revoked", "no device cert", "cert not base64",
// "cert_issued_at unparseable", "bad identity version", "device cert invalid".
std::variant<SiblingDevice, std::string> verify_sibling_row(crypto::ByteView account_pub,
                                                            const core::DeviceRow& row);
// The first row naming `device_id` byte for byte.
std::optional<core::DeviceRow> take_device_row(std::vector<core::DeviceRow> rows, std::string_view device_id);

// The account's identity public key (1,312 bytes).
core::asio::awaitable<core::CoreResult<crypto::Bytes>> load_account_pub(std::shared_ptr<core::AppState> state,
                                                                  std::string user_id);
// The device when the service lists it and it passes its checks; a refusal is logged.
core::asio::awaitable<core::CoreResult<std::optional<SiblingDevice>>> find_verified_sibling(
    std::shared_ptr<core::AppState> state, std::string user_id, std::string device_id);

}  // namespace venlox::engine::history_transfer
