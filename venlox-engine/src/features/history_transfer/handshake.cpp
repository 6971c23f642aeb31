/*
 * Encodes, decodes, signs and checks the two JSON messages that open a history transfer: a Req,
 * and the Acc that answers it and carries the hash of the Req bytes. Signatures and hashes cover
 * the encoded bytes as sent, not the parsed record, so those bytes have to be kept beside the
 * struct. verify_acceptance joins the pieces on the requesting side: it parses the Acc, matches it
 * to the stored row, looks up the sibling, verifies its signature, decapsulates and derives the
 * key. An acceptance it turns down is an ordinary AcceptanceRefused value, whereas a CoreError
 * from it means the sibling lookup itself failed.
 */
#include "venlox/engine/history_transfer/handshake.hpp"

#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/api/json.hpp"
#include "venlox/core/ds/device_signer.hpp"
#include "venlox/core/state.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/crypto/hkdf.hpp"
#include "venlox/crypto/mldsa_sign.hpp"
#include "venlox/engine/history_transfer/sibling_device.hpp"

namespace venlox::engine::history_transfer {

namespace {

using api::field;
using api::WireField;
using api::WireForms;
using api::WireRecord;
using core::CoreError;
using core::CoreResult;

// Encoded sizes in bytes that ML-DSA-44 fixes for public keys and signatures. verify_labelled
// compares against them first, which lets it report a malformed key apart from a bad signature.
constexpr std::size_t kMldsa44PublicKeyLength = 1312;
constexpr std::size_t kMldsa44SignatureLength = 2420;

// Handshake readers skip keys they do not know, so a later sender may add one; the chunk
// readers do not (chunk_format.cpp).
constexpr WireField<ReqConversation> kReqConversationFields[] = {
    field<&ReqConversation::conversation_id>("conversation_id"),
    field<&ReqConversation::mls_group_id>("mls_group_id"),
    field<&ReqConversation::join_generation>("join_generation"),
    field<&ReqConversation::join_epoch>("join_epoch"), field<&ReqConversation::is_dm>("is_dm")};
constexpr WireRecord<ReqConversation> kReqConversation{"struct ReqConversation", kReqConversationFields,
                                                       WireForms::object_or_array};

constexpr WireField<Req> kReqFields[] = {
    field<&Req::v>("v"),
    field<&Req::transfer_id>("transfer_id"),
    field<&Req::user_id>("user_id"),
    field<&Req::dst_device_id>("dst_device_id"),
    field<&Req::src_device_id>("src_device_id"),
    field<&Req::kem_pub_x25519>("kem_pub_x25519"),
    field<&Req::kem_pub_mlkem>("kem_pub_mlkem"),
    field<&Req::retention_days>("retention_days"),
    field<&Req::via>("via"),
    field<&Req::created_at>("created_at"),
    field<&Req::conversations>("conversations")};
constexpr WireRecord<Req> kReq{"struct Req", kReqFields, WireForms::object_or_array};

constexpr WireField<Acc> kAccFields[] = {field<&Acc::v>("v"),
                                         field<&Acc::transfer_id>("transfer_id"),
                                         field<&Acc::src_device_id>("src_device_id"),
                                         field<&Acc::dst_device_id>("dst_device_id"),
                                         field<&Acc::req_hash>("req_hash"),
                                         field<&Acc::kem_ct_x25519>("kem_ct_x25519"),
                                         field<&Acc::kem_ct_mlkem>("kem_ct_mlkem")};
constexpr WireRecord<Acc> kAcc{"struct Acc", kAccFields, WireForms::object_or_array};

template <class T>
CoreResult<crypto::Bytes> encode_handshake_record(const T& record) {
  auto text = api::to_json_text(api::to_wire_json(record));
  if (!text) return std::unexpected(CoreError::serialization(text.error().text()));
  return crypto::Bytes(text->begin(), text->end());
}

// Success means the text parsed, not that its values are acceptable: range checks are left to
// req_in_bounds for a Req and to verify_acceptance for an Acc.
template <class T>
std::expected<T, std::string> decode_handshake_record(crypto::ByteView bytes) {
  auto read = api::read_wire_text<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

// Length counts bytes, not characters: 1 to 128 pass, while an empty id and one of 129 bytes fail.
bool id_in_bounds(std::string_view id) { return !id.empty() && id.size() <= 128; }

// Puts the label's bytes directly before the message, with no separator or length between. Signing
// and verifying both build their input here, so a change to this layout would invalidate
// signatures made before it.
crypto::Bytes labelled_message(std::string_view label, crypto::ByteView message) {
  crypto::Bytes out;
  out.reserve(label.size() + message.size());
  out.insert(out.end(), label.begin(), label.end());
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

AcceptanceCheck refused(std::string reason) { return AcceptanceRefused{std::move(reason)}; }

}  // namespace

// The type_identity argument carries no data; its type alone selects the overload, so generic code
// can ask for a record's field table by T.
const WireRecord<ReqConversation>& wire_record(std::type_identity<ReqConversation>) { return kReqConversation; }
const WireRecord<Req>& wire_record(std::type_identity<Req>) { return kReq; }
const WireRecord<Acc>& wire_record(std::type_identity<Acc>) { return kAcc; }

CoreResult<crypto::Bytes> encode_req(const Req& req) { return encode_handshake_record(req); }
std::expected<Req, std::string> decode_req(crypto::ByteView bytes) { return decode_handshake_record<Req>(bytes); }
CoreResult<crypto::Bytes> encode_acc(const Acc& acc) { return encode_handshake_record(acc); }
std::expected<Acc, std::string> decode_acc(crypto::ByteView bytes) { return decode_handshake_record<Acc>(bytes); }

// Replaces the reader's detailed error with one fixed message. Bounds are not tested here, so a
// Req from this call has been parsed and no more.
CoreResult<Req> parse_stored_request(crypto::ByteView bytes) {
  auto req = decode_req(bytes);
  if (!req) return std::unexpected(CoreError::message("stored request is corrupt"));
  return std::move(*req);
}

// Tests what a parse lets through: the version, the ids, via, the retention and the conversations,
// where an empty list passes. Age and identity are not judged here; check_pending_locally compares
// created_at and the named devices with the clock and the listed entry.
bool req_in_bounds(const Req& req) {
  if (req.v != 1) return false;
  if (!id_in_bounds(req.transfer_id) || !id_in_bounds(req.user_id) || !id_in_bounds(req.dst_device_id) ||
      !id_in_bounds(req.src_device_id)) {
    return false;
  }
  if (req.via != "link" && req.via != "sibling") return false;
  // Retention is an exact set rather than a range, so 30 passes while 60 is turned down.
  if (req.retention_days != 0 && req.retention_days != 30 && req.retention_days != 90 && req.retention_days != 365) {
    return false;
  }
  // The count is tested before the loop, which caps the work an oversized list can cause.
  if (req.conversations.size() > kMaxReqConversations) return false;
  for (const auto& c : req.conversations) {
    if (!id_in_bounds(c.conversation_id) || !id_in_bounds(c.mls_group_id) || c.join_generation < 0) return false;
  }
  return true;
}

// field_name serves only the error text, which reads like "req: not base64: ...";
// verify_acceptance ignores that text and gives its own reason.
CoreResult<crypto::Bytes> decode_b64_field(std::string_view field_name, std::string_view text) {
  auto bytes = api::base64_decode(text);
  if (!bytes) return std::unexpected(CoreError::message(fmt::format("{}: not base64: {}", field_name, bytes.error().text())));
  return crypto::Bytes(bytes->begin(), bytes->end());
}

// Gives 64 hex characters for the 32-byte digest. verify_acceptance compares this text exactly
// with req_hash, so both devices need the same letter case.
std::string sha256_hex(crypto::ByteView bytes) { return api::hex_encode(crypto::hash(crypto::HashAlg::Sha256, bytes)); }

crypto::Bytes sign_labelled(const crypto::mldsa::SigningKey& key, std::string_view label, crypto::ByteView message) {
  return crypto::mldsa_sign(key, labelled_message(label, message));
}

// The key length is tested first, so a wrong-sized key yields Key even when the signature is wrong
// as well. Later failures yield Signature, whether the length or the verification failed. It needs
// the label that was given to sign_labelled and the message bytes exactly as they were signed.
crypto::TransferResult<void> verify_labelled(crypto::ByteView public_key, std::string_view label,
                                             crypto::ByteView message, crypto::ByteView signature) {
  using crypto::TransferCryptoError;
  if (public_key.size() != kMldsa44PublicKeyLength) return std::unexpected(TransferCryptoError::Key);
  if (signature.size() != kMldsa44SignatureLength) return std::unexpected(TransferCryptoError::Signature);
  auto verified = crypto::mldsa::verify(crypto::mldsa::ParameterSet::MlDsa44, public_key,
                                        labelled_message(label, message), {}, signature);
  if (!verified) return std::unexpected(TransferCryptoError::Signature);
  return {};
}

// label is a view and this is a coroutine, so its characters must outlive the await; the ids and
// the message are taken by value and live in the coroutine's own frame.
asio::awaitable<CoreResult<crypto::Bytes>> sign_as_device(std::shared_ptr<core::AppState> state, std::string user_id,
                                                          std::string device_id, std::string_view label,
                                                          crypto::Bytes message) {
  auto& slot = *state->db();
  // Taking the lock may suspend, so the connection is tested only once it is held, and turn keeps
  // it held until the signature is made.
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(CoreError::message("not signed in"));
  auto key = core::load_device_mldsa_signer(*slot.connection, state->ds().signers, user_id, device_id);
  if (!key) co_return std::unexpected(std::move(key.error()));
  co_return sign_labelled(*key, label, message);
}

// Ties the key to the whole handshake. HKDF-SHA256 extracts from the shared secret with
// transfer_id as salt, then expands with an info of kTransferKeyLabel, the hash of the Req and the
// hash of the Acc. Both devices must feed in identical bytes in this order: a changed byte or
// swapped hashes give a different key, not an error.
crypto::SecretBytes derive_transfer_key(crypto::ByteView shared_secret, std::string_view transfer_id,
                                        crypto::ByteView req_bytes, crypto::ByteView acc_bytes) {
  crypto::Bytes info(kTransferKeyLabel.begin(), kTransferKeyLabel.end());
  const auto req_hash = crypto::hash(crypto::HashAlg::Sha256, req_bytes);
  const auto acc_hash = crypto::hash(crypto::HashAlg::Sha256, acc_bytes);
  info.insert(info.end(), req_hash.begin(), req_hash.end());
  info.insert(info.end(), acc_hash.begin(), acc_hash.end());
  const auto prk = crypto::hkdf_extract(crypto::HashAlg::Sha256, crypto::as_bytes(transfer_id), shared_secret);
  // 32 bytes of SHA-256 output are always within HKDF's limit.
  auto key = crypto::hkdf_expand(crypto::HashAlg::Sha256, prk.view(), info, kTransferKeyLength);
  // The result is dereferenced unchecked, so kTransferKeyLength must not grow past HKDF's limit of
  // 255 * 32 = 8160 bytes.
  return std::move(*key);
}

// row is held by reference across a suspension, so the caller must keep it alive and unchanged
// until the await ends. The first failed test decides the refusal text.
asio::awaitable<CoreResult<AcceptanceCheck>> verify_acceptance(std::shared_ptr<core::AppState> state,
                                                               std::string user_id, const TransferLocalRow& row,
                                                               std::string device_id, std::optional<std::string> acc,
                                                               std::optional<std::string> acc_sig) {
  if (!acc || !acc_sig) co_return refused("accepted without an acceptance");
  auto acc_bytes = decode_b64_field("acc", *acc);
  auto sig_bytes = decode_b64_field("acc_sig", *acc_sig);
  if (!acc_bytes || !sig_bytes) co_return refused("acceptance is not base64");
  // The limit applies to the decoded bytes and comes before the JSON parse, so an oversized
  // acceptance is not parsed.
  if (acc_bytes->size() > kMaxAccBytes) co_return refused("acceptance too large");
  auto record = decode_acc(*acc_bytes);
  if (!record) co_return refused("acceptance does not parse");
  // Who and what it names is checked before anything is asked of the service.
  if (record->v != 1 || record->transfer_id != row.transfer_id || record->src_device_id != row.peer_device_id ||
      record->dst_device_id != device_id || record->req_hash != sha256_hex(row.req)) {
    co_return refused("acceptance names another transfer, request or device");
  }
  auto sibling_call = find_verified_sibling(state, user_id, row.peer_device_id);
  auto sibling = co_await std::move(sibling_call);
  // There are two layers here: an error means the lookup could not be completed and says nothing
  // about the acceptance, while an empty optional is a finding that refuses it.
  if (!sibling) co_return std::unexpected(std::move(sibling.error()));
  if (!*sibling) co_return refused("the source device is not a verified sibling");
  // Checks the received bytes, not a re-encoding of record: decoding skips unknown keys, so an Acc
  // encoded again could lack bytes that the sender signed.
  if (auto verified = verify_labelled((*sibling)->mls_signature_pub_pq, kAccLabel, *acc_bytes, *sig_bytes); !verified) {
    co_return refused(std::string(crypto::fmt_transfer_crypto_error(verified.error())));
  }
  // Without the secret kept in the row the ciphertexts cannot be opened, so even a correctly
  // signed acceptance is refused.
  if (!row.kem_sk) co_return refused("key-agreement secret missing");
  auto ct_x25519 = decode_b64_field("kem_ct_x25519", record->kem_ct_x25519);
  auto ct_mlkem = decode_b64_field("kem_ct_mlkem", record->kem_ct_mlkem);
  if (!ct_x25519 || !ct_mlkem) co_return refused("key-agreement ciphertext is not base64");
  auto shared = crypto::hybrid_decapsulate(row.kem_sk->view(), *ct_x25519, *ct_mlkem);
  if (!shared) co_return refused(std::string(crypto::fmt_transfer_crypto_error(shared.error())));
  // row.req holds the bytes whose hash was matched with req_hash above. The key has to be derived
  // before acc_bytes is moved into the result.
  auto key = derive_transfer_key(shared->view(), row.transfer_id, row.req, *acc_bytes);
  co_return AcceptanceCheck(AcceptanceAccepted{.transfer_key = std::move(key), .acc_bytes = std::move(*acc_bytes)});
}

}  // namespace venlox::engine::history_transfer
