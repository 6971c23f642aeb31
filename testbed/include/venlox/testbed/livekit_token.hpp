#pragma once
// Room access tokens as the room server checks them: a JWT signed with HMAC-SHA256 under a
// secret that the testbed and its room server share through the state directory (the file
// "livekit.key", made on first use). The claims name the participant ("sub", an opaque
// identity; "name"), the expiry ("exp", "nbf") and the grants under "video".
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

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

// The shared secret of `state_dir`, made (32 random bytes, written as hex, owner-only) when
// the file is missing; an error text when it cannot be read or written.
std::expected<crypto::Bytes, std::string> livekit_secret(const std::filesystem::path& state_dir);

// The signed token of a grant.
std::string livekit_access_token(crypto::ByteView secret, const RoomGrant& grant);
// A token of any claims, signed under `secret`.
std::string livekit_signed_claims(crypto::ByteView secret, const nlohmann::ordered_json& claims);

// The claims of a token signed under `secret` that is valid at `now`; else why not
// ("malformed token", "bad signature", "token expired", "token not yet valid").
std::expected<nlohmann::json, std::string> verify_livekit_token(crypto::ByteView secret, std::string_view token,
                                                                std::chrono::system_clock::time_point now);

// "d-" and 16 random hexadecimal digits.
std::string opaque_participant_identity();

}  // namespace venlox::testbed
