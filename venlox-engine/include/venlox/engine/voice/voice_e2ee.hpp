#pragma once
// End-to-end keys of a call's frames: every member derives the same 32-byte key from the
// conversation's MLS group at its epoch and puts it in slot epoch mod 16 of the room's key
// ring; the senders move to a new slot once its key is in, and the slot an old epoch used is
// wiped after a grace period unless a newer epoch took it meanwhile.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/engine/mls/voice_keys.hpp"
#include "venlox/livekit/frame_crypt.hpp"
#include "venlox/livekit/room.hpp"

namespace venlox::engine::voice {

// The ring a join hands the room: shared key, 16 slots, ratchet window 16, tolerance -1, the
// default salt; slot 0 holds 32 random bytes until the real key is armed.
std::expected<std::shared_ptr<livekit::KeyProvider>, std::string> create_voice_key_provider();

// Stores the key in the slot (the slot becomes the latest) and reads it back; false, logged,
// when the ring has no key there afterwards.
bool install_voice_key(livekit::KeyProvider& provider, crypto::ByteView key, std::uint32_t slot);
// Fills the slot with fresh random bytes. The latest index is left where it was, so that a
// sender created afterwards starts on the current key rather than the wiped one.
void scrub_key_slot(livekit::KeyProvider& provider, std::uint32_t slot);
// The join's arming: slot 0's placeholder wiped first unless the key goes there.
bool arm_voice_key(livekit::KeyProvider& provider, crypto::ByteView key, std::uint32_t slot);
// Points every local sender cryptor of the room at the slot; how many there were.
std::size_t set_sender_key_index(livekit::Room& room, std::uint32_t slot);

// The conversation whose group keys the call, and its key at the current epoch.
struct CallKey {
  std::string conversation_id;
  mls::VoiceKey key;
};
// The join's key step: the conversation chosen (group, channel map, the DM of a "call-"
// room, else the service's answer), caught up, derived, and re-joined when the service
// published a later epoch than ours.
boost::asio::awaitable<core::CoreResult<CallKey>> voice_key_step(std::shared_ptr<core::AppState> state,
                                                                 std::string channel_id, std::string user_id,
                                                                 std::optional<std::string> counterparty_user_id,
                                                                 std::optional<std::string> group_id);

// Moves the call keyed by the conversation, if any, to the key of the group's current epoch.
boost::asio::awaitable<void> rekey_voice_session(std::shared_ptr<core::AppState> state, std::string conversation_id);

// The slot a rotation from one epoch to another leaves behind for retirement; none when the
// new key went into the same slot.
std::optional<std::uint32_t> slot_left_by_rotation(std::uint64_t old_epoch, std::uint64_t new_epoch);

// Waits the grace period and wipes the old slot when the call still uses the conversation,
// has reached the new epoch, and no epoch since put its key in that slot.
boost::asio::awaitable<void> retire_key_slot(std::shared_ptr<core::AppState> state, std::string conversation_id,
                                             std::shared_ptr<livekit::KeyProvider> provider, std::uint64_t old_epoch,
                                             std::uint32_t old_slot, std::uint64_t new_epoch);

// A local track was published: its sender cryptors go to the call's slot.
boost::asio::awaitable<void> voice_e2ee_track_published(std::shared_ptr<core::AppState> state);

}  // namespace venlox::engine::voice
