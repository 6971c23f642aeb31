#pragma once
// A relay's check of who is on the other side of a stream: the device's ML-DSA-44 signature
// over the stream's statement, fresh within five minutes of the relay's clock, and the
// account's certificate for that device. The cheap checks run before either signature.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "venlox/relay/proto.hpp"

namespace venlox::relay {

// How far a statement's time may lie from the relay's clock, either way.
inline constexpr std::uint64_t kPeerAuthWindowSeconds = 300;

struct AuthenticatedPeer {
  std::string user_id;
  std::array<std::uint8_t, 32> account_digest{};  // SHA-256 of the account public key
};

// The peer, or none; a refusal carries no reason (the stream handler answers with its own
// status). `now` is the relay's clock in Unix seconds, 0 before 1970.
std::optional<AuthenticatedPeer> verify_peer_auth(const PeerAuth& auth, std::uint64_t now);

}  // namespace venlox::relay
