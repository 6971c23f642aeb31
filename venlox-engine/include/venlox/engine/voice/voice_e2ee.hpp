#pragma once
// End-to-end keys of a call's frames: every member derives the same 32-byte key from the
// conversation's MLS group at its epoch and puts it in slot epoch mod 16 of the room's key
// ring. A new epoch's key is readable the moment the group reaches it, but the local senders
// move to it only after the sender grace (mls/voice_keys.hpp), by when the others have taken
// the commit in too: nobody's voice drops out while the members cross an epoch. The slot an
// old epoch used is wiped after the slot grace unless a newer epoch took it meanwhile.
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
// Stores the key in the slot without moving the latest index: readable by the receivers, not
// yet used by a sender created afterwards. False, logged, as for the install.
bool store_voice_key(livekit::KeyProvider& provider, crypto::ByteView key, std::uint32_t slot);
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
// The same with the key derived: a call keyed by the conversation at another epoch makes the
// key readable at once and has its senders moved after the sender grace; a key of the call's
// own epoch changes nothing. A key older than the call's is taken only when the group, asked
// again, is still at that epoch (rebuilt under a new generation): otherwise it is a derivation
// that finished after a newer one and is dropped.
boost::asio::awaitable<void> adopt_voice_key(std::shared_ptr<core::AppState> state, std::string conversation_id,
                                             mls::VoiceKey key);
// After the sender grace on the voice clock: the local senders, and the senders published from
// then on, seal under `key_slot`, unless the call left the conversation or reached a newer
// epoch meanwhile. The interface is told (voice_e2ee_key_rotated).
boost::asio::awaitable<void> move_senders_after_grace(std::shared_ptr<core::AppState> state, std::string conversation_id,
                                                      std::uint64_t epoch, std::uint32_t key_slot);

// The slot a rotation from one epoch to another leaves behind for retirement; none when the
// new key went into the same slot.
std::optional<std::uint32_t> slot_left_by_rotation(std::uint64_t old_epoch, std::uint64_t new_epoch);

// Waits the grace period and wipes the old slot when the call still uses the conversation,
// has reached the new epoch, and no epoch since put its key in that slot.
boost::asio::awaitable<void> retire_key_slot(std::shared_ptr<core::AppState> state, std::string conversation_id,
                                             std::shared_ptr<livekit::KeyProvider> provider, std::uint64_t old_epoch,
                                             std::uint32_t old_slot, std::uint64_t new_epoch);

// Whether a frame that names ring slot `frame_slot` was sealed under a newer epoch's key than
// the one of `epoch`: a slot up to half the ring ahead of the epoch's own.
bool frame_slot_ahead(int frame_slot, std::uint64_t epoch);

// The call received frames under a key index ahead of its own: another member already moved
// to an epoch this device has not taken in. Takes the commits of the call's conversation in at
// once (one take-in in flight per conversation; a second ask meanwhile does nothing), logged
// once per take-in, and moves the call to the key the group reached. Nothing without a keyed
// call or when the index is not ahead of the call's epoch.
boost::asio::awaitable<void> catch_up_for_frame_key(std::shared_ptr<core::AppState> state, std::string user_id,
                                                    int frame_slot);

// A local track was published: its sender cryptors go to the call's slot.
boost::asio::awaitable<void> voice_e2ee_track_published(std::shared_ptr<core::AppState> state);

}  // namespace venlox::engine::voice
