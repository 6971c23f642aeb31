#pragma once
// The records that carry the account identity to the delivery service: the public key with
// the seed sealed under the Secret Key (establishing or resetting the identity), the
// rotation request and its answer, and the reset-and-recover request. Byte values travel
// as standard base64.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "venlox/api/wire_record.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::core {

// Body of POST /v1/auth/establish-identity.
struct IdentityKeyEnvelope {
  std::string account_id_pub;
  std::string salt;
  std::string nonce;
  std::string wrapped_key;
};

// Body of POST /v1/account/rotate-identity.
struct RotateIdentityRequest {
  std::int64_t based_on_version = 0;
  std::string account_id_pub;
  std::string salt;
  std::string nonce;
  std::string wrapped_key;
  std::optional<std::string> user_id;
};

// Body of POST /v1/account/reset-recover.
struct ResetRecoverRequest {
  std::optional<std::string> current_device_id;
  std::optional<std::string> user_id;
};

// The one accepted answer of a rotation, read with its tag: "status" is "ok".
struct RotateIdentityOk {
  std::string status;
  std::int64_t identity_version = 0;
};

const api::WireRecord<IdentityKeyEnvelope>& wire_record(std::type_identity<IdentityKeyEnvelope>);
const api::WireRecord<RotateIdentityOk>& wire_record(std::type_identity<RotateIdentityOk>);
const api::WireRecord<RotateIdentityRequest>& wire_record(std::type_identity<RotateIdentityRequest>);
const api::WireRecord<ResetRecoverRequest>& wire_record(std::type_identity<ResetRecoverRequest>);

// The envelope of the four byte strings, each base64-encoded.
IdentityKeyEnvelope identity_key_envelope(crypto::ByteView account_id_pub, crypto::ByteView salt,
                                          crypto::ByteView nonce, crypto::ByteView wrapped_key);

// The compact JSON text of each request, keys in declared order.
std::string identity_key_envelope_json(const IdentityKeyEnvelope& envelope);
std::string rotate_identity_request_json(const RotateIdentityRequest& request);
std::string reset_recover_request_json(const ResetRecoverRequest& request);

// The identity version of a rotation answer: {"status":"ok","identity_version":<i64>}.
// Any other status, a missing version or text after the object is the reader's error.
std::expected<std::int64_t, api::JsonError> read_rotate_identity_response(std::string_view body);

}  // namespace venlox::core
