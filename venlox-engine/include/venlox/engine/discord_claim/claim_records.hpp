#pragma once
// A Discord claim travels as a small JSON record inside a group channel's own encrypted
// messages: a claim carries the relay's signed attestation of a Discord sign-in, an unclaim
// or a revoke names the claim it withdraws. Every member checks each record it receives by
// the rules here, so an attestation counts only for the group and member it was started for.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "venlox/api/discord_attestation.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/engine/discord_claim/claim_keys.hpp"

namespace venlox::engine::discord_claim {

inline constexpr std::uint8_t kClaimFrameTag = 0xFB;
inline constexpr std::size_t kMaxRecordJsonBytes = 2048;
inline constexpr std::size_t kMaxAttestationBytes = 1024;
inline constexpr std::size_t kMaxRecordIdBytes = 64;
inline constexpr std::size_t kClaimSecretBytes = 32;
inline constexpr std::size_t kNonceLength = 43;
inline constexpr std::uint8_t kRecordVersion = 1;

struct ClaimWire {
  std::uint8_t v = kRecordVersion;
  std::string attestation;
  std::string r;  // 32 random bytes, unpadded base64url
};
struct UnclaimWire {
  std::uint8_t v = kRecordVersion;
  std::string claim_id;
};
struct RevokeWire {
  std::uint8_t v = kRecordVersion;
  std::string claim_id;
};
// Tagged by "op": "claim", "unclaim" or "revoke".
using WireRecord = std::variant<ClaimWire, UnclaimWire, RevokeWire>;

// Compact JSON, members in the order "op", "v", then "attestation" and "r", or "claim_id".
std::string encode_wire_record(const WireRecord& record);
// One record and nothing after it; the tag may stand anywhere, other members are ignored,
// a repeated member is refused.
std::optional<WireRecord> decode_wire_record(std::string_view text);

using AttestationPayload = api::DiscordAttestationPayload;

// The payload of a well-formed attestation that names a known key and carries a valid
// signature over "venlox-discord-claim-attestation-v1", a zero byte and the payload bytes as
// received. No step looks at the clock.
std::optional<AttestationPayload> verify_attestation(const ClaimKeys& keys, std::string_view text);

// The nonce a well-formed attestation's payload names, its signature unchecked: enough to tell
// which pending claim a callback belongs to, never to accept it (the wait verifies it whole).
std::optional<std::string> attestation_nonce(std::string_view text);

// base64url(SHA-256("venlox-claim-v1" || len||group_id || len||user_id || len||r)), lengths as
// 64-bit big-endian: binds a sign-in to one group and one claimant.
std::string claim_nonce(std::string_view group_id, std::string_view user_id, crypto::ByteView r);

// The record's frame: tag, 32-bit little-endian length, the JSON text, zero padding to 256
// bytes or the Padme length above that. Nothing for a text over 2,048 bytes, which no
// receiver would read.
std::optional<crypto::Bytes> claim_frame(std::string_view json);
// The JSON text of a received frame; nothing when the tag differs or the length is over
// 2,048 bytes or runs past the block.
std::optional<std::string_view> claim_frame_json(crypto::ByteView frame);

enum class ClaimOp : std::uint8_t { claim, unclaim, revoke };
std::string_view claim_op_name(ClaimOp op);
std::optional<ClaimOp> claim_op_from_name(std::string_view name);

// A stored record: a claim carries the Discord user id, key id and issue time; an unclaim or
// a revoke the id of the claim it withdraws.
struct ClaimRecord {
  std::string id;
  std::string poster_id;
  ClaimOp op = ClaimOp::claim;
  std::string discord_user_id;
  std::string kid;
  std::int64_t iat = 0;
  std::string target_id;
};

// The row a received record stores when every acceptance rule holds; nothing otherwise.
std::optional<ClaimRecord> verify_claim_record(const ClaimKeys& keys, std::string_view record_id,
                                               std::string_view group_id, std::string_view poster_id,
                                               std::string_view json);

}  // namespace venlox::engine::discord_claim
