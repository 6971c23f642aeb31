#pragma once
// The key voice frames are sealed under: every member derives it from the conversation
// group's exporter at the current epoch, so it changes with every commit. The room keeps a
// ring of 16 keys; an epoch's key sits in slot epoch mod 16, and the previous epoch's slot
// is scrubbed 10 seconds after a rotation unless a newer key took it meanwhile. Nothing of
// the epoch goes into the frames' IVs: each sender draws a random IV prefix of its own when it
// starts on a slot's key, which keeps IVs apart between the members sharing that key.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::engine::mls {

inline constexpr std::string_view kVoiceKeyLabel = "venlox/voice/v1";
inline constexpr std::uint32_t kVoiceKeyRingSize = 16;
inline constexpr std::chrono::seconds kVoiceSlotGrace{10};

struct VoiceKey {
  crypto::SecretBytes key;  // 32 bytes
  std::uint32_t slot = 0;
  std::uint64_t epoch = 0;
};

// The ring slot of an epoch's key.
constexpr std::uint32_t voice_ring_slot(std::uint64_t epoch) {
  return static_cast<std::uint32_t>(epoch % kVoiceKeyRingSize);
}

// The exporter context: the epoch as 8 bytes big-endian.
std::array<std::uint8_t, 8> voice_key_context(std::uint64_t epoch);

// The key of the group of (conversation, generation) at its current epoch. Errors: "MLS
// group not found for voice channel <c>", "mls load: <e>", "mls export_secret: <e>".
core::CoreResult<VoiceKey> derive_voice_key(core::db::Connection& db, std::string_view conversation_id,
                                            std::int64_t generation);

// The same at the conversation's stored generation, under the database slot; with no open
// database the coded error not_signed_in.
core::asio::awaitable<core::CoreResult<VoiceKey>> derive_voice_key_locked(std::shared_ptr<core::AppState> state,
                                                                         std::string conversation_id);

// Whether the previous slot may be scrubbed once the grace period has passed: the session
// still uses an epoch from `replacing_epoch` on, less than 16 epochs later, and no epoch in
// between (the current one included) put its key into that slot.
bool voice_slot_retirable(std::uint32_t previous_slot, std::uint64_t replacing_epoch, std::uint64_t session_epoch);

}  // namespace venlox::engine::mls
