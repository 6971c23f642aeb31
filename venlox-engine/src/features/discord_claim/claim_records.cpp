/*
 * Converts claim, unclaim and revoke records to and from JSON, wraps that JSON in a padded frame,
 * and decides whether a received record is acceptable. A receiver takes the JSON out with
 * claim_frame_json and hands it to verify_claim_record, which decodes it, checks version and
 * sizes, and for a claim also checks the signed attestation and the nonce inside it. Failure on
 * the receiving path is an empty optional with no reason attached. No state is kept between calls:
 * the keys, the group and the poster come in as arguments.
 */
#include "venlox/engine/discord_claim/claim_records.hpp"

#include <algorithm>
#include <array>
#include <type_traits>

#include "venlox/api/codec.hpp"
#include "venlox/api/json.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/engine/messages/framed_plaintext.hpp"

namespace venlox::engine::discord_claim {

namespace {

using api::field;
using api::WireField;

// Signed in front of the payload, so a signature over the bare payload or under another context
// does not verify. Changing this text invalidates every attestation already signed.
constexpr std::string_view kAttestationContext = "venlox-discord-claim-attestation-v1";
constexpr std::string_view kNonceLabel = "venlox-claim-v1";
// One tag byte and four length bytes.
constexpr std::size_t kFrameHeaderBytes = 5;
constexpr std::size_t kMaxDiscordUserIdLength = 20;

// Indexed by the numeric value of ClaimOp, so the order has to follow the enum. The same names
// serve as "op" on the wire and in the database, so renaming one orphans existing records.
constexpr std::array<std::string_view, 3> kClaimOpNames = {"claim", "unclaim", "revoke"};

// The tag alone; each variant's own record reads the rest, declaring "op" again so that a
// repeated tag is refused there too.
struct ClaimOpTag {
  std::string op;
};
constexpr WireField<ClaimOpTag> kClaimOpTagFields[] = {field<&ClaimOpTag::op>("op")};
constexpr api::WireRecord<ClaimOpTag> kClaimOpTag{"internally tagged enum WireRecord", kClaimOpTagFields};

struct ClaimBody {
  std::string op;
  std::uint8_t v = 0;
  std::string attestation;
  std::string r;
};
constexpr WireField<ClaimBody> kClaimBodyFields[] = {field<&ClaimBody::op>("op"), field<&ClaimBody::v>("v"),
                                                     field<&ClaimBody::attestation>("attestation"),
                                                     field<&ClaimBody::r>("r")};
constexpr api::WireRecord<ClaimBody> kClaimBody{"struct variant WireRecord::Claim", kClaimBodyFields};

// An unclaim and a revoke carry the same members.
struct WithdrawalBody {
  std::string op;
  std::uint8_t v = 0;
  std::string claim_id;
};
constexpr WireField<WithdrawalBody> kWithdrawalBodyFields[] = {field<&WithdrawalBody::op>("op"),
                                                               field<&WithdrawalBody::v>("v"),
                                                               field<&WithdrawalBody::claim_id>("claim_id")};
constexpr api::WireRecord<WithdrawalBody> kWithdrawalBody{"struct variant WireRecord", kWithdrawalBodyFields};

// Found by argument-dependent lookup, so beside the records.
const api::WireRecord<ClaimOpTag>& wire_record(std::type_identity<ClaimOpTag>) { return kClaimOpTag; }
const api::WireRecord<ClaimBody>& wire_record(std::type_identity<ClaimBody>) { return kClaimBody; }
const api::WireRecord<WithdrawalBody>& wire_record(std::type_identity<WithdrawalBody>) { return kWithdrawalBody; }
// Empty text passes too, so verify_attestation tests for that separately.
bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The version and target of an unclaim or a revoke; nothing for a claim.
struct Withdrawal {
  std::uint8_t v = 0;
  // Points into the record given to withdrawal_of, so it must not be used after that record is
  // gone or changed.
  const std::string* claim_id = nullptr;
};
// One generic branch serves both withdrawal types because their members share names. A new variant
// alternative without v and claim_id would fail to compile here.
std::optional<Withdrawal> withdrawal_of(const WireRecord& record) {
  return std::visit(
      [](const auto& r) -> std::optional<Withdrawal> {
        if constexpr (std::is_same_v<std::decay_t<decltype(r)>, ClaimWire>) {
          return std::nullopt;
        } else {
          return Withdrawal{.v = r.v, .claim_id = &r.claim_id};
        }
      },
      record);
}

// The variants stand in the operations' order.
ClaimOp op_of(const WireRecord& record) { return static_cast<ClaimOp>(record.index()); }
// The cast in op_of holds only while variant positions equal enum values; swapping unclaim and
// revoke in just one of the two stops the build here.
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(ClaimOp::unclaim), WireRecord>,
                             UnclaimWire> &&
              std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(ClaimOp::revoke), WireRecord>,
                             RevokeWire>);

// The length goes in front so that field boundaries are part of the hash: "ab" then "c" and "a"
// then "bc" would otherwise feed the same bytes.
void append_length_prefixed(crypto::Hasher& hasher, crypto::ByteView field_bytes) {
  std::array<std::uint8_t, 8> length{};
  std::uint64_t n = field_bytes.size();
  // Big-endian, filled from the last byte back: a size of 300 gives six zero bytes, then 1 and 44.
  for (int i = 7; i >= 0; --i, n >>= 8) length[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n & 0xFF);
  hasher.update(length);
  hasher.update(field_bytes);
}

}  // namespace

// There is no range check: op must be one of the named operations.
std::string_view claim_op_name(ClaimOp op) { return kClaimOpNames[static_cast<std::size_t>(op)]; }

// The match is exact, including case. An unknown name is not an error in itself:
// decode_wire_record refuses the record, while read_claim_records skips the row.
std::optional<ClaimOp> claim_op_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kClaimOpNames.size(); ++i)
    if (kClaimOpNames[i] == name) return static_cast<ClaimOp>(i);
  return std::nullopt;
}

std::string encode_wire_record(const WireRecord& record) {
  const std::string op(claim_op_name(op_of(record)));
  // Every member is a string or a small integer, which the writer always writes.
  if (const auto withdrawal = withdrawal_of(record)) {
    return api::to_wire_text(WithdrawalBody{.op = op, .v = withdrawal->v, .claim_id = *withdrawal->claim_id})
        .value_or(std::string{});
  }
  // Only a claim yields no withdrawal, so std::get cannot throw here.
  const auto& claim = std::get<ClaimWire>(record);
  return api::to_wire_text(ClaimBody{.op = op, .v = claim.v, .attestation = claim.attestation, .r = claim.r})
      .value_or(std::string{});
}

// Reads the same parsed document twice: first for "op" alone, then in full with the record that
// "op" selects. The version is carried through unjudged; verify_claim_record compares it.
std::optional<WireRecord> decode_wire_record(std::string_view text) {
  const auto doc = api::parse_json(text);
  if (!doc) return std::nullopt;
  const auto tag = api::read_wire<ClaimOpTag>(doc->root());
  if (!tag) return std::nullopt;
  const auto op = claim_op_from_name(tag->op);
  if (!op) return std::nullopt;
  if (*op == ClaimOp::claim) {
    auto body = api::read_wire<ClaimBody>(doc->root());
    if (!body) return std::nullopt;
    return ClaimWire{.v = body->v, .attestation = std::move(body->attestation), .r = std::move(body->r)};
  }
  auto body = api::read_wire<WithdrawalBody>(doc->root());
  if (!body) return std::nullopt;
  if (*op == ClaimOp::unclaim) return UnclaimWire{.v = body->v, .claim_id = std::move(body->claim_id)};
  return RevokeWire{.v = body->v, .claim_id = std::move(body->claim_id)};
}

// The text is payload, dot, signature, with both parts in unpadded base64url. The payload has to
// be parsed before its signature can be checked, because its kid selects the key; none of it is
// returned unless the signature holds.
std::optional<AttestationPayload> verify_attestation(const ClaimKeys& keys, std::string_view text) {
  if (text.size() > kMaxAttestationBytes) return std::nullopt;
  // Splits at the first dot, so a second one lands in the signature part, where it is not a
  // base64url character.
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto payload_bytes = api::base64url_decode_unpadded(text.substr(0, dot));
  const auto signature = api::base64url_decode_unpadded(text.substr(dot + 1));
  if (!payload_bytes || !signature || signature->size() != crypto::kEd25519SignatureLength) return std::nullopt;
  const std::string_view payload_text(reinterpret_cast<const char*>(payload_bytes->data()), payload_bytes->size());
  auto payload = api::read_wire_text<AttestationPayload>(payload_text);
  if (!payload) return std::nullopt;
  if (payload->v != 1) return std::nullopt;
  if (payload->discord_user_id.empty() || payload->discord_user_id.size() > kMaxDiscordUserIdLength ||
      !all_digits(payload->discord_user_id))
    return std::nullopt;
  // The time only has to be positive. No clock is read, so an old record gives the same result
  // whenever it is checked with the same keys.
  if (payload->n.size() != kNonceLength || payload->iat < 1) return std::nullopt;
  const auto key = claim_key_for_kid(keys, payload->kid);
  if (!key) return std::nullopt;
  // The signature covers the bytes as received, never a re-encoding of the parsed payload.
  crypto::Bytes signed_bytes(kAttestationContext.begin(), kAttestationContext.end());
  // The zero byte marks where the context ends. The signer has to build exactly the same bytes.
  signed_bytes.push_back(0);
  signed_bytes.insert(signed_bytes.end(), payload_bytes->begin(), payload_bytes->end());
  // With a small-order key one signature can fit many messages, which is why the plain Ed25519
  // check is not enough here.
  if (!crypto::ed25519_verify_refusing_small_order(*key, signed_bytes, *signature)) return std::nullopt;
  return std::move(*payload);
}

// Reads the nonce without checking the signature, so the result proves nothing about who issued
// it. Without a dot, find gives npos and substr keeps the whole text, so a payload standing alone
// is read as well.
std::optional<std::string> attestation_nonce(std::string_view text) {
  if (text.size() > kMaxAttestationBytes) return std::nullopt;
  const auto payload_bytes = api::base64url_decode_unpadded(text.substr(0, text.find('.')));
  if (!payload_bytes) return std::nullopt;
  const std::string_view payload_text(reinterpret_cast<const char*>(payload_bytes->data()), payload_bytes->size());
  auto payload = api::read_wire_text<AttestationPayload>(payload_text);
  if (!payload || payload->n.size() != kNonceLength) return std::nullopt;
  return std::move(payload->n);
}

// The label is fixed, so it needs no length prefix; the three varying fields do. The 32-byte
// SHA-256 digest becomes 43 characters of unpadded base64url.
std::string claim_nonce(std::string_view group_id, std::string_view user_id, crypto::ByteView r) {
  crypto::Hasher hasher(crypto::HashAlg::Sha256);
  hasher.update(crypto::as_bytes(kNonceLabel));
  append_length_prefixed(hasher, crypto::as_bytes(group_id));
  append_length_prefixed(hasher, crypto::as_bytes(user_id));
  append_length_prefixed(hasher, r);
  return api::base64url_encode_unpadded(hasher.finish());
}

// Layout: tag, JSON length in four little-endian bytes, JSON, zero padding. For 300 bytes of JSON
// the length bytes are 44, 1, 0, 0 and the block before padding is 305 bytes.
std::optional<crypto::Bytes> claim_frame(std::string_view json) {
  // A longer record could be sent but never read back by anyone.
  if (json.size() > kMaxRecordJsonBytes) return std::nullopt;
  const std::size_t block = kFrameHeaderBytes + json.size();
  crypto::Bytes out;
  out.reserve(messages::padded_length(block));
  out.push_back(kClaimFrameTag);
  auto length = static_cast<std::uint32_t>(json.size());
  for (int i = 0; i < 4; ++i, length >>= 8) out.push_back(static_cast<std::uint8_t>(length & 0xFF));
  out.insert(out.end(), json.begin(), json.end());
  // padded_length must never return less than the block, or this resize would cut off the end of
  // the JSON.
  out.resize(messages::padded_length(block), 0);
  return out;
}

// The result is a view into the frame's own bytes, so the frame has to outlive it. Whatever
// follows the stated length is ignored, not checked for being zero.
std::optional<std::string_view> claim_frame_json(crypto::ByteView frame) {
  if (frame.size() < kFrameHeaderBytes || frame[0] != kClaimFrameTag) return std::nullopt;
  std::uint32_t length = 0;
  // Starts at the highest byte, undoing the order claim_frame wrote: 44, 1, 0, 0 becomes 300
  // again.
  for (int i = 4; i >= 1; --i) length = (length << 8) | frame[static_cast<std::size_t>(i)];
  // The subtraction cannot wrap, since a frame shorter than the header has already been refused.
  if (length > kMaxRecordJsonBytes || length > frame.size() - kFrameHeaderBytes) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(frame.data()) + kFrameHeaderBytes, length);
}

// Which fields of the row are filled depends on op: a claim sets discord_user_id, kid and iat, a
// withdrawal sets target_id. A target is checked for its length only; whether such a record exists
// is not looked up.
std::optional<ClaimRecord> verify_claim_record(const ClaimKeys& keys, std::string_view record_id,
                                               std::string_view group_id, std::string_view poster_id,
                                               std::string_view json) {
  if (record_id.empty() || record_id.size() > kMaxRecordIdBytes || json.size() > kMaxRecordJsonBytes)
    return std::nullopt;
  const auto record = decode_wire_record(json);
  if (!record) return std::nullopt;
  ClaimRecord row;
  row.id = record_id;
  row.poster_id = poster_id;
  if (const auto* claim = std::get_if<ClaimWire>(&*record)) {
    if (claim->v != kRecordVersion) return std::nullopt;
    const auto payload = verify_attestation(keys, claim->attestation);
    if (!payload) return std::nullopt;
    const auto r = api::base64url_decode_unpadded(claim->r);
    if (!r || r->size() != kClaimSecretBytes) return std::nullopt;
    // The group and poster come from the caller, not from the JSON. An attestation copied into
    // another group, or posted by someone else, therefore hashes to a different nonce and is
    // refused.
    if (claim_nonce(group_id, poster_id, *r) != payload->n) return std::nullopt;
    row.op = ClaimOp::claim;
    row.discord_user_id = payload->discord_user_id;
    row.kid = payload->kid;
    row.iat = payload->iat;
    return row;
  }
  const auto withdrawal = withdrawal_of(*record);
  // The claim branch has returned by now, so the optional holds a value. The reference leads into
  // record, which lives until the function ends.
  const std::string& target = *withdrawal->claim_id;
  if (withdrawal->v != kRecordVersion || target.empty() || target.size() > kMaxRecordIdBytes) return std::nullopt;
  row.op = op_of(*record);
  row.target_id = target;
  return row;
}

}  // namespace venlox::engine::discord_claim
