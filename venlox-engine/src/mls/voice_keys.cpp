/*
 * Derives the voice key of a conversation from its MLS group's exporter secret and decides when an
 * old slot in the key ring can be dropped. The key, its slot and its context all follow from the
 * group's current epoch, so members at the same epoch arrive at the same values. The locked
 * variant looks up the generation and then derives the key under one hold of the database mutex.
 */
#include "venlox/engine/mls/voice_keys.hpp"

#include <fmt/format.h>

#include "venlox/core/diag.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/group_loading.hpp"

namespace venlox::engine::mls {

namespace {
constexpr std::size_t kVoiceKeySize = 32;
}  // namespace

std::array<std::uint8_t, 8> voice_key_context(std::uint64_t epoch) {
  std::array<std::uint8_t, 8> out{};
  // The epoch is written with its most significant byte first, whatever the machine's byte order:
  // epoch 258 becomes 0, 0, 0, 0, 0, 0, 1, 2. Changing this order would change the derived key.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(epoch >> (8 * (7 - i)));
  return out;
}

core::CoreResult<VoiceKey> derive_voice_key(core::db::Connection& db, std::string_view conversation_id,
                                            std::int64_t generation) {
  LoadOutcome outcome = load_mls_group(db, conversation_id, generation);
  // A group that exists but cannot be read is reported apart from one that is absent, which falls
  // to the check below.
  if (auto* unreadable = std::get_if<GroupUnreadable>(&outcome)) {
    return std::unexpected(core::CoreError::message(fmt::format("mls load: {}", unreadable->error)));
  }
  auto* group = std::get_if<grovekit::MlsGroup>(&outcome);
  if (!group) {
    return std::unexpected(
        core::CoreError::message(fmt::format("MLS group not found for voice channel {}", conversation_id)));
  }
  const std::uint64_t epoch = group->epoch();
  const auto context = voice_key_context(epoch);
  auto secret = grovekit::export_secret(*group, kVoiceKeyLabel, context, kVoiceKeySize);
  if (!secret) {
    return std::unexpected(core::CoreError::message(fmt::format("mls export_secret: {}", secret.error().message())));
  }
  return VoiceKey{.key = std::move(*secret), .slot = voice_ring_slot(epoch), .epoch = epoch};
}

core::asio::awaitable<core::CoreResult<VoiceKey>> derive_voice_key_locked(std::shared_ptr<core::AppState> state,
                                                                         std::string conversation_id) {
  core::DatabaseSlot& slot = *state->db();
  // The mutex is held to the end with no suspension after this point, so the generation and the
  // group loaded for it come from the same database state.
  auto db_turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(core::CoreError::user(core::CoreErrorCode::NotSignedIn));
  const std::int64_t generation = load_mls_generation(*slot.connection, conversation_id);
  co_return derive_voice_key(*slot.connection, conversation_id, generation);
}

bool voice_slot_retirable(std::uint32_t previous_slot, std::uint64_t replacing_epoch, std::uint64_t session_epoch) {
  // This check must come first: it keeps the unsigned subtraction below from wrapping when the
  // session is behind the replacing epoch.
  if (session_epoch < replacing_epoch) return false;
  // Bounds the loop to at most kVoiceKeyRingSize - 1 steps and refuses when the session has moved
  // further than that.
  if (session_epoch - replacing_epoch > kVoiceKeyRingSize - 1) return false;
  // A later epoch may have put a live key into the old slot. With replacing epoch 5 and session
  // epoch 7, the slots of 6 and 7 are compared; with both at 5 nothing is compared and the slot
  // can go.
  for (std::uint64_t epoch = replacing_epoch + 1; epoch <= session_epoch; ++epoch) {
    if (voice_ring_slot(epoch) == previous_slot) return false;
  }
  return true;
}

}  // namespace venlox::engine::mls
