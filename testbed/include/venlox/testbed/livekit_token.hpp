#pragma once
// Room access tokens as the room server checks them: a JWT signed with HMAC-SHA256 under a
// secret that the testbed and its room server share through the state directory (the file
// "livekit.key", made on first use). The claims name the participant ("sub", an opaque
// identity; "name"), the expiry ("exp", "nbf") and the grants under "video"; the testbed
// mints them and the room server reads them through the one record below.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "venlox/api/wire_record.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::testbed {

inline constexpr std::string_view kLivekitKeyFile = "livekit.key";
inline constexpr std::string_view kLivekitIssuer = "venlox-testbed";

struct RoomGrant {
  std::string room;
  std::string identity;
  std::string name;
  std::string kind;  // "realtime" or "voice"
  std::chrono::system_clock::time_point issued_at;
  std::chrono::seconds lifetime{std::chrono::hours(6)};
};

// What a token lets its holder do in rooms. Each grant is written only when given.
struct RoomVideoGrant {
  std::string room;
  bool room_join = false;
  bool can_publish_data = false;
  bool can_subscribe = false;
  bool can_update_own_metadata = false;
  bool can_publish = false;  // audio and video tracks
  bool room_admin = false;
  bool room_list = false;
  friend bool operator==(const RoomVideoGrant&, const RoomVideoGrant&) = default;
};

// A token's claims. Absent, a claim keeps its default ("exp" alone must be there); written,
// the participant's name, kind, metadata and attributes only when a token has them.
struct RoomTokenClaims {
  std::string iss;
  std::string sub;
  std::optional<std::string> name;
  std::int64_t nbf = 0;
  std::int64_t exp = 0;
  std::optional<std::string> kind;
  std::string metadata;
  std::map<std::string, std::string> attributes;  // only the texts of a token's attributes are read
  RoomVideoGrant video;
  friend bool operator==(const RoomTokenClaims&, const RoomTokenClaims&) = default;
};

const api::WireRecord<RoomVideoGrant>& wire_record(std::type_identity<RoomVideoGrant>);
const api::WireRecord<RoomTokenClaims>& wire_record(std::type_identity<RoomTokenClaims>);

// The shared secret of `state_dir`, made (32 random bytes, written as hex, owner-only) when
// the file is missing; an error text when it cannot be read or written.
std::expected<crypto::Bytes, std::string> livekit_secret(const std::filesystem::path& state_dir);

// The signed token of a grant.
std::string livekit_access_token(crypto::ByteView secret, const RoomGrant& grant);
// The signed token of any claims the record holds.
std::string livekit_signed_token(crypto::ByteView secret, const RoomTokenClaims& claims);
// A token of any claims, signed under `secret`.
std::string livekit_signed_claims(crypto::ByteView secret, const nlohmann::ordered_json& claims);

// The claims of a token signed under `secret` that is valid at `now`; else why not
// ("malformed token", also for claims that do not read as the record, "bad signature",
// "token expired", "token not yet valid").
std::expected<RoomTokenClaims, std::string> verify_livekit_token(crypto::ByteView secret, std::string_view token,
                                                                 std::chrono::system_clock::time_point now);

// "d-" and 16 random hexadecimal digits.
std::string opaque_participant_identity();

}  // namespace venlox::testbed
