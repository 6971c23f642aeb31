#pragma once
// The two signed messages that open a history copy and the key they yield. The receiver sends
// a request (Req) with its hybrid key-agreement public keys; the source answers with an
// acceptance (Acc) holding the ciphertexts and a hash of the request. Each travels as its
// exact JSON bytes with an ML-DSA-44 signature of the sending device over a fixed label and
// those bytes; the bytes are never written again, so every hash, signature and the key
// derivation sees what was sent. Both sides derive one 32-byte transfer key from the shared
// secret, the transfer id and both records.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/crypto/hybrid_kem.hpp"
#include "venlox/crypto/mldsa.hpp"
#include "venlox/engine/history_transfer/transfer_store.hpp"

namespace venlox::engine::history_transfer {

inline constexpr std::string_view kReqLabel = "venlox-history-transfer-req-v1";
inline constexpr std::string_view kAccLabel = "venlox-history-transfer-acc-v1";
inline constexpr std::string_view kTransferKeyLabel = "venlox-history-transfer-key-v1";
inline constexpr std::size_t kMaxReqBytes = 262'144;
inline constexpr std::size_t kMaxAccBytes = 65'536;
inline constexpr std::size_t kMaxReqConversations = 8'192;
inline constexpr std::size_t kTransferKeyLength = 32;

struct ReqConversation {
  std::string conversation_id;
  std::string mls_group_id;
  std::int64_t join_generation = 0;
  std::uint64_t join_epoch = 0;
  bool is_dm = false;
  friend bool operator==(const ReqConversation&, const ReqConversation&) = default;
};

struct Req {
  std::uint8_t v = 1;
  std::string transfer_id;
  std::string user_id;
  std::string dst_device_id;
  std::string src_device_id;
  std::string kem_pub_x25519;  // standard base64
  std::string kem_pub_mlkem;   // standard base64
  std::int64_t retention_days = 0;
  std::string via;  // "link" or "sibling"
  std::int64_t created_at = 0;
  std::vector<ReqConversation> conversations;
  friend bool operator==(const Req&, const Req&) = default;
};

struct Acc {
  std::uint8_t v = 1;
  std::string transfer_id;
  std::string src_device_id;
  std::string dst_device_id;
  std::string req_hash;  // lowercase hexadecimal SHA-256 of the request bytes
  std::string kem_ct_x25519;
  std::string kem_ct_mlkem;
  friend bool operator==(const Acc&, const Acc&) = default;
};

const api::WireRecord<ReqConversation>& wire_record(std::type_identity<ReqConversation>);
const api::WireRecord<Req>& wire_record(std::type_identity<Req>);
const api::WireRecord<Acc>& wire_record(std::type_identity<Acc>);

core::CoreResult<crypto::Bytes> encode_req(const Req& req);
std::expected<Req, std::string> decode_req(crypto::ByteView bytes);
core::CoreResult<crypto::Bytes> encode_acc(const Acc& acc);
std::expected<Acc, std::string> decode_acc(crypto::ByteView bytes);
// A row's request: "stored request is corrupt" when it does not read.
core::CoreResult<Req> parse_stored_request(crypto::ByteView bytes);
bool req_in_bounds(const Req& req);

// "<field>: not base64: <reason>"
core::CoreResult<crypto::Bytes> decode_b64_field(std::string_view field, std::string_view text);
// Lowercase hexadecimal SHA-256.
std::string sha256_hex(crypto::ByteView bytes);

crypto::Bytes sign_labelled(const crypto::mldsa::SigningKey& key, std::string_view label, crypto::ByteView message);
// "invalid public key" for a key that is not 1,312 bytes; "signature does not verify" for
// anything else that fails.
crypto::TransferResult<void> verify_labelled(crypto::ByteView public_key, std::string_view label,
                                             crypto::ByteView message, crypto::ByteView signature);
// This device's signature, under its ML-DSA-44 key, while the account database is open.
asio::awaitable<core::CoreResult<crypto::Bytes>> sign_as_device(std::shared_ptr<core::AppState> state,
                                                                std::string user_id, std::string device_id,
                                                                std::string_view label, crypto::Bytes message);

// HKDF-SHA-256: salt the transfer id, key material the 64-byte shared secret, info the label,
// SHA-256(request) and SHA-256(acceptance); the first 32 bytes.
crypto::SecretBytes derive_transfer_key(crypto::ByteView shared_secret, std::string_view transfer_id,
                                        crypto::ByteView req_bytes, crypto::ByteView acc_bytes);

// What the receiver makes of the service's status answer once the source accepted.
struct AcceptanceAccepted {
  crypto::SecretBytes transfer_key;
  crypto::Bytes acc_bytes;
};
struct AcceptanceRefused {
  std::string reason;
};
using AcceptanceCheck = std::variant<AcceptanceAccepted, AcceptanceRefused>;

// The receiver's checks of an acceptance, in order; the first that fails gives its refusal
// text. Only the source device's lookup (the account key, the device list) fails with an error.
asio::awaitable<core::CoreResult<AcceptanceCheck>> verify_acceptance(std::shared_ptr<core::AppState> state,
                                                                     std::string user_id, const TransferLocalRow& row,
                                                                     std::string device_id,
                                                                     std::optional<std::string> acc,
                                                                     std::optional<std::string> acc_sig);

}  // namespace venlox::engine::history_transfer
