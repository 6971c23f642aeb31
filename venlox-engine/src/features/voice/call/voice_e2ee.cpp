/*
 * Derives the key that encrypts a call's media from the conversation's MLS group and keeps it in
 * step as the group's epoch moves. A join resolves the conversation, catches up on its commits and
 * derives a key, falling back to an external join when the local group is behind the published
 * epoch. During the call a new key is first made readable in its ring slot, the senders move to it
 * after a grace, and the old slot is overwritten later. The delayed steps sleep without the
 * session lock and check the session again afterwards, since the call may have ended or moved on.
 * The session's mls_epoch names the newest adopted key, while key_slot names the slot the senders
 * use.
 */
#include "venlox/engine/voice/voice_e2ee.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "venlox/core/diag.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/engine/ingest_run.hpp"
#include "venlox/engine/ingest_commands.hpp"
#include "venlox/engine/mls/directory_conversations.hpp"
#include "venlox/engine/mls/ds_reads.hpp"
#include "venlox/engine/mls/ds_state.hpp"
#include "venlox/engine/mls/external_join.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/voice/call/voice_session.hpp"

namespace venlox::engine::voice {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kVoiceKeyBytes = 32;

// Used as a placeholder and to overwrite old slots, so a slot without a call key holds noise and
// not a predictable value.
crypto::SecretBytes random_key() {
  auto bytes = crypto::random_bytes(kVoiceKeyBytes);
  // The system generator does not fail in practice; a failure still must not give a known key.
  if (!bytes) std::abort();
  return crypto::SecretBytes::adopt(std::move(*bytes));
}

// The conversation a call's key comes from; the first rule that applies.
asio::awaitable<core::CoreResult<std::string>> call_conversation(std::shared_ptr<core::AppState> state,
                                                                 const std::string& channel_id,
                                                                 const std::string& user_id,
                                                                 const std::optional<std::string>& counterparty,
                                                                 const std::optional<std::string>& group_id) {
  // An empty group id counts as none given and falls through to the next rule.
  if (group_id && !group_id->empty()) co_return *group_id;
  if (auto cached = engine::mapped_channel(*state, channel_id)) co_return *cached;
  // Rooms with this prefix take their key from the direct conversation of the two users, so the
  // other user's id is required. A missing conversation is an error, as there is no group to
  // derive from.
  if (channel_id.starts_with("call-")) {
    if (!counterparty) {
      co_return std::unexpected(
          core::CoreError::message(fmt::format("voice call room {} requires a counterparty user id", channel_id)));
    }
    core::DirectoryConversationsRequest request{.user_id = user_id, .dm_with_user_id = *counterparty};
    auto directory_call = mls::fetch_directory_conversations(state, std::move(request));
    auto directory = co_await std::move(directory_call);
    if (!directory) co_return std::unexpected(std::move(directory.error()));
    if (!directory->dm_with || directory->dm_with->empty()) {
      co_return std::unexpected(core::CoreError::message(
          fmt::format("no 1:1 DM channel exists between {} and {} — cannot derive voice key for call {}", user_id,
                      *counterparty, channel_id)));
    }
    co_return *directory->dm_with;
  }
  auto read_call = mls::fetch_catch_up(state, channel_id, false, false, false);
  auto read = co_await std::move(read_call);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // A channel the server reports without a group id uses its own id as the conversation.
  std::string conversation =
      read->mls_group_id.empty() ? channel_id : mls::parse_mls_group_id(read->mls_group_id).conversation_id;
  // Remembered so the next call in this channel is answered by the mapping above without a server
  // read. An empty id is not stored.
  if (!conversation.empty()) engine::map_channel(*state, channel_id, conversation);
  co_return conversation;
}

// The strings are taken by value, because the coroutine runs beside other work and must own what
// it reads after a suspension.
asio::awaitable<core::CoreResult<void>> catch_up_pass(std::shared_ptr<core::AppState> state, std::string conversation,
                                                      std::string user_id) {
  auto ingest_call = ingest_conversation_guarded(state, conversation, user_id, IngestContext{});
  co_return co_await std::move(ingest_call);
}

// Gives nullopt for a failed read, a missing group info or a negative epoch. The caller takes that
// as unknown and skips the comparison, so a failed read does not set off a recovery.
asio::awaitable<std::optional<std::uint64_t>> published_epoch(std::shared_ptr<core::AppState> state,
                                                              std::string conversation) {
  auto state_call = mls::fetch_conversation_state(state, core::ConversationStateQuery{.conversation_id = conversation});
  auto answer = co_await std::move(state_call);
  if (!answer || !answer->group_info || answer->group_info->epoch < 0) co_return std::nullopt;
  co_return static_cast<std::uint64_t>(answer->group_info->epoch);
}

}  // namespace

// One key is shared by the whole room, and the ring size comes from the same constant that
// frame_slot_ahead counts with.
std::expected<std::shared_ptr<livekit::KeyProvider>, std::string> create_voice_key_provider() {
  livekit::KeyProviderOptions options;
  options.shared_key = true;
  options.ratchet_window_size = 16;
  options.failure_tolerance = -1;
  options.key_ring_size = static_cast<int>(mls::kVoiceKeyRingSize);
  auto provider = livekit::KeyProvider::create(options);
  if (!provider) return std::unexpected(provider.error());
  // Slot 0 starts with a random key, so the provider does not stand without one before the call's
  // key is known. arm_voice_key replaces it.
  const auto placeholder = random_key();
  if (auto set = (*provider)->set_shared_key(0, placeholder.view()); !set) return std::unexpected(set.error());
  return *provider;
}

// Makes the slot the latest as well as filling it. Success is judged by reading the key back, not
// by the setter's result. On failure the latest index has already moved, which store_voice_key
// undoes for its callers.
bool install_voice_key(livekit::KeyProvider& provider, crypto::ByteView key, std::uint32_t slot) {
  const int index = static_cast<int>(slot);
  provider.set_latest_index(index);
  (void)provider.set_shared_key(index, key);
  if (!provider.shared_key(index)) {
    core::diag_logf(
        "[voice-e2ee] key install at ring slot {} was rejected (ring size {}) — frames at this index will not decrypt",
        slot, mls::kVoiceKeyRingSize);
    return false;
  }
  return true;
}

// Fills a slot without moving the latest index. With the latest at 2, storing into slot 3 leaves
// it at 2, where install_voice_key would leave it at 3. The index is put back even when the key
// was rejected.
bool store_voice_key(livekit::KeyProvider& provider, crypto::ByteView key, std::uint32_t slot) {
  const int keep = provider.latest_index();
  const bool stored = install_voice_key(provider, key, slot);
  provider.set_latest_index(keep);
  return stored;
}

// Retires a key by overwriting it with random bytes. The latest index is put back whatever setting
// the key did to it, so the slot in use does not change.
void scrub_key_slot(livekit::KeyProvider& provider, std::uint32_t slot) {
  const int keep = provider.latest_index();
  const auto noise = random_key();
  (void)provider.set_shared_key(static_cast<int>(slot), noise.view());
  provider.set_latest_index(keep);
}

// Puts the first real key in place. When it goes to another slot, the key left in slot 0 is
// overwritten too; when it goes to slot 0, the install itself replaces that key.
bool arm_voice_key(livekit::KeyProvider& provider, crypto::ByteView key, std::uint32_t slot) {
  if (slot != 0) scrub_key_slot(provider, 0);
  return install_voice_key(provider, key, slot);
}

// The count covers only cryptors that belong to the local participant and are sending. It is for
// the logs and has no part in the switch, which is one call on the room.
std::size_t set_sender_key_index(livekit::Room& room, std::uint32_t slot) {
  const std::string local = room.local_participant().identity;
  std::size_t count = 0;
  for (const auto& [key, info] : room.cryptors()) {
    if (key.first == local && info.sending) ++count;
  }
  room.set_sender_key_index(static_cast<int>(slot));
  return count;
}

// Fails when the conversation cannot be resolved or no key can be derived. A failed catch-up or a
// failed recovery is only logged, and the call goes on with the key the local group gives.
asio::awaitable<core::CoreResult<CallKey>> voice_key_step(std::shared_ptr<core::AppState> state, std::string channel_id,
                                                          std::string user_id,
                                                          std::optional<std::string> counterparty_user_id,
                                                          std::optional<std::string> group_id) {
  using namespace asio::experimental::awaitable_operators;
  auto conversation_call = call_conversation(state, channel_id, user_id, counterparty_user_id, group_id);
  auto conversation = co_await std::move(conversation_call);
  if (!conversation) co_return std::unexpected(std::move(conversation.error()));

  const auto executor = co_await asio::this_coro::executor;
  auto pass = core::await_beside(executor, catch_up_pass(state, *conversation, user_id));
  auto epoch_read = core::await_beside(executor, published_epoch(state, *conversation));
  // Both reads run side by side, so the join waits for the slower one and not for their sum. The
  // catch-up returns its failure as a value, so an ordinary error there does not cancel the epoch
  // read.
  auto joined_reads = std::move(pass) && std::move(epoch_read);
  auto reads_joined = core::await_join(std::move(joined_reads));
  auto both = co_await std::move(reads_joined);
  auto& [passed, published] = both;
  if (!passed) core::diag_logf("[voice-e2ee] catch-up for {}: {}", *conversation, passed.error().display());

  auto derive_call = mls::derive_voice_key_locked(state, *conversation);
  auto key = co_await std::move(derive_call);
  if (!key) co_return std::unexpected(std::move(key.error()));
  core::diag_logf("[voice-e2ee] catch-up: {} now at epoch {}", *conversation, key->epoch);

  // Only a local group strictly behind is recovered. Local 7 against published 9 leads to the
  // external join; local 9 against published 9 or 8 keeps its key.
  if (published && key->epoch < *published) {
    core::diag_logf("[voice-e2ee] catch-up: local epoch {} < published {} for {} — external-join recovery", key->epoch,
                    *published, *conversation);
    // The external join replaces the stranded local group itself.
    auto join_call = mls::external_join_group_locked(state, *conversation, user_id);
    auto joined = co_await std::move(join_call);
    if (!joined) {
      core::diag_logf("[voice-e2ee] external-join recovery failed for {}: {}", *conversation, joined.error().display());
    } else {
      // The first key came from the group that was just replaced, so a new one must be derived. If
      // that fails the step fails, and the older key is not used.
      auto again_call = mls::derive_voice_key_locked(state, *conversation);
      auto again = co_await std::move(again_call);
      if (!again) co_return std::unexpected(std::move(again.error()));
      core::diag_logf("[voice-e2ee] external-join recovery: {} epoch {} → {}", *conversation, key->epoch, again->epoch);
      key = std::move(again);
    }
  }
  co_return CallKey{.conversation_id = std::move(*conversation), .key = std::move(*key)};
}

// Derives the conversation's current key and hands it to adopt_voice_key, which decides whether
// anything changes. A failed derivation leaves the call on the key it has.
asio::awaitable<void> rekey_voice_session(std::shared_ptr<core::AppState> state, std::string conversation_id) {
  auto slot = voice_session_slot(*state);
  {
    auto guard = co_await slot->lock.lock();
    const VoiceSession& session = slot->session;
    // Saves a derivation when no encrypted call runs for this conversation. The lock is released
    // before deriving, so adopt_voice_key makes the same check again.
    if (!session.e2ee || session.mls_group_id != conversation_id) co_return;
  }
  auto derive_call = mls::derive_voice_key_locked(state, conversation_id);
  auto key = co_await std::move(derive_call);
  if (!key) {
    core::diag_logf("[voice-e2ee] re-derive failed for {}: {}", conversation_id, key.error().display());
    co_return;
  }
  auto adopt_call = adopt_voice_key(state, conversation_id, std::move(*key));
  co_await std::move(adopt_call);
}

// Takes a newly derived key into the running call. From epoch 11 to 12, the key is stored for
// reading, the session's epoch becomes 12, and two delayed tasks move the senders and retire the
// old slot. A key of the epoch the call already has changes nothing.
asio::awaitable<void> adopt_voice_key(std::shared_ptr<core::AppState> state, std::string conversation_id,
                                      mls::VoiceKey key) {
  auto slot = voice_session_slot(*state);
  // Keys are derived outside the session lock by several followers at once (the merge hook,
  // a re-key, a frame-key catch-up), so a key older than the call's may only be a derivation
  // that finished late. The group is asked again: a late key is dropped, while a group that
  // really is behind the call (rebuilt under a new generation) gives the older key again.
  bool behind = false;
  std::uint64_t seen_epoch = 0;
  {
    auto guard = co_await slot->lock.lock();
    const VoiceSession& session = slot->session;
    if (!session.e2ee || session.mls_group_id != conversation_id || key.epoch == session.mls_epoch) co_return;
    // With the call at 12 and a key of 11, the group is asked again. An answer of 12 drops the
    // key; an answer of 11 lets it through, provided the call is still at 12 when the lock is
    // taken again.
    behind = key.epoch < session.mls_epoch;
    seen_epoch = session.mls_epoch;
  }
  if (behind) {
    auto again_call = mls::derive_voice_key_locked(state, conversation_id);
    auto again = co_await std::move(again_call);
    // A failed second derivation also drops the key, since nothing then confirms the older epoch.
    if (!again || again->epoch != key.epoch) co_return;
  }
  std::shared_ptr<livekit::KeyProvider> provider;
  std::uint64_t old_epoch = 0;
  {
    auto guard = co_await slot->lock.lock();
    VoiceSession& session = slot->session;
    // Repeated because the lock was released in between: the call may have ended, changed
    // conversation or reached this epoch through another follower.
    if (!session.e2ee || session.mls_group_id != conversation_id || key.epoch == session.mls_epoch) co_return;
    // Another follower moved the call while the group was asked again.
    if (behind && session.mls_epoch != seen_epoch) co_return;
    // The retire task gets this provider, so it scrubs the ring the old key was in even if the
    // session has another provider by then.
    provider = session.e2ee->provider;
    old_epoch = session.mls_epoch;
    // Readable at once: frames of whoever moved already open. Our own senders stay where the
    // others can read them until the grace is over.
    if (!store_voice_key(*provider, key.key.view(), key.slot)) co_return;
    // Set only after the key was stored, so a rejected key leaves the epoch unchanged and a later
    // attempt is not dismissed as already done. key_slot is left alone until the senders move.
    session.mls_epoch = key.epoch;
  }
  core::diag_logf("[voice-e2ee] key of epoch {} for {} readable in ring slot {}; senders move in {} ms", key.epoch,
                  conversation_id, key.slot, std::chrono::milliseconds(mls::kVoiceSenderGrace).count());
  // The closures capture values, not the session, because they run after the lock is released and
  // the call may be gone by then.
  core::spawn_task(state->executor(), [state, conversation_id, epoch = key.epoch, key_slot = key.slot] {
    return move_senders_after_grace(state, conversation_id, epoch, key_slot);
  });
  if (const auto old_slot = slot_left_by_rotation(old_epoch, key.epoch)) {
    core::spawn_task(state->executor(), [state, conversation_id, provider, old_epoch, old = *old_slot, epoch = key.epoch] {
      return retire_key_slot(state, conversation_id, provider, old_epoch, old, epoch);
    });
  }
}

// Second half of a rotation: after the grace it points the provider and the room's senders at the
// new slot, then reports the rotation.
asio::awaitable<void> move_senders_after_grace(std::shared_ptr<core::AppState> state, std::string conversation_id,
                                               std::uint64_t epoch, std::uint32_t key_slot) {
  auto slot = voice_session_slot(*state);
  auto sleep_call = slot->clock.sleep(mls::kVoiceSenderGrace);
  co_await std::move(sleep_call);
  std::size_t moved = 0;
  std::shared_ptr<const VoiceEventSink> sink;
  {
    auto guard = co_await slot->lock.lock();
    VoiceSession& session = slot->session;
    // A newer epoch came meanwhile: its own move takes the senders there.
    if (!session.e2ee || session.mls_group_id != conversation_id || session.mls_epoch != epoch) co_return;
    session.key_slot = key_slot;
    session.e2ee->provider->set_latest_index(static_cast<int>(key_slot));
    if (session.room) moved = set_sender_key_index(*session.room, key_slot);
    // Copied under the lock and called after it is released, so the handler does not run inside
    // the session lock.
    sink = session.event_sink;
  }
  if (sink) {
    (void)(*sink)(VoiceKeyRotated{.key_index = static_cast<std::int32_t>(key_slot), .epoch = epoch,
                                  .mls_group_id = conversation_id});
  }
  core::diag_logf("[voice-e2ee] rotated key for {} to epoch {} (ring slot {}, {} sender cryptor(s) moved)",
                  conversation_id, epoch, key_slot, moved);
}

// Gives the slot to retire, or nullopt when both epochs share one. In that case the new key has
// already overwritten the old, and scrubbing the slot would destroy the key in use.
std::optional<std::uint32_t> slot_left_by_rotation(std::uint64_t old_epoch, std::uint64_t new_epoch) {
  const std::uint32_t old_slot = mls::voice_ring_slot(old_epoch);
  if (old_slot == mls::voice_ring_slot(new_epoch)) return std::nullopt;
  return old_slot;
}

// Overwrites the old key once the grace for late frames is over. The lock is held from the checks
// to the scrub, and adopt_voice_key stores under the same lock, so no new key can land in the slot
// in between.
asio::awaitable<void> retire_key_slot(std::shared_ptr<core::AppState> state, std::string conversation_id,
                                      std::shared_ptr<livekit::KeyProvider> provider, std::uint64_t old_epoch,
                                      std::uint32_t old_slot, std::uint64_t new_epoch) {
  auto slot = voice_session_slot(*state);
  auto sleep_call = slot->clock.sleep(mls::kVoiceSlotGrace);
  co_await std::move(sleep_call);
  auto guard = co_await slot->lock.lock();
  const VoiceSession& session = slot->session;
  // A call that fell back below this rotation's epoch is left alone. One that moved further on
  // goes to the next check, which weighs the slot against both the rotation's epoch and the
  // current one.
  if (session.mls_group_id != conversation_id || session.mls_epoch < new_epoch) co_return;
  if (!mls::voice_slot_retirable(old_slot, new_epoch, session.mls_epoch)) co_return;
  scrub_key_slot(*provider, old_slot);
  core::diag_logf("[voice-e2ee] retired ring slot {} (epoch {}) after grace period", old_slot, old_epoch);
}

// Tells whether a frame's slot lies ahead of the call's epoch, counting round the ring; up to half
// the ring counts as ahead, the rest as behind. If the ring had 16 slots and the epoch sat in slot
// 14, frame slot 1 would give (1 + 16 - 14) % 16 = 3, ahead, and slot 10 would give 12, behind.
// The same slot gives 0 and is not ahead.
bool frame_slot_ahead(int frame_slot, std::uint64_t epoch) {
  if (frame_slot < 0 || frame_slot >= static_cast<int>(mls::kVoiceKeyRingSize)) return false;
  const std::uint32_t ring = mls::kVoiceKeyRingSize;
  // The ring size is added before the subtraction, so the unsigned value does not wrap below zero.
  const std::uint32_t ahead = (static_cast<std::uint32_t>(frame_slot) + ring - mls::voice_ring_slot(epoch)) % ring;
  return ahead >= 1 && ahead <= ring / 2;
}

namespace {

// Holds the conversation's take-in turn until the take-in ends, however it ends.
class KeyCatchUpTurn {
 public:
  KeyCatchUpTurn(std::shared_ptr<VoiceSessionSlot> slot, std::string conversation_id)
      : slot_(std::move(slot)), conversation_id_(std::move(conversation_id)) {
    std::lock_guard guard(slot_->key_catch_up_lock);
    // insert reports true only for the first to add the id, so just one take-in per conversation
    // holds the turn. The lock covers the set, not the take-in.
    held_ = slot_->key_catch_ups.insert(conversation_id_).second;
  }
  ~KeyCatchUpTurn() {
    // A turn that was not won must not erase the entry, which belongs to the take-in still
    // running.
    if (!held_) return;
    std::lock_guard guard(slot_->key_catch_up_lock);
    slot_->key_catch_ups.erase(conversation_id_);
  }
  // A copy would release the turn a second time, possibly while another take-in holds it.
  KeyCatchUpTurn(const KeyCatchUpTurn&) = delete;
  KeyCatchUpTurn& operator=(const KeyCatchUpTurn&) = delete;
  bool held() const { return held_; }

 private:
  // Shared ownership keeps the lock and the set alive until the destructor has used them, even
  // across the suspensions of the take-in.
  std::shared_ptr<VoiceSessionSlot> slot_;
  std::string conversation_id_;
  bool held_ = false;
};

}  // namespace

// Called with the slot index of a frame: an index ahead of the call means the group has moved on
// and its commits are not taken in here yet. A slot that is level or behind returns without work.
asio::awaitable<void> catch_up_for_frame_key(std::shared_ptr<core::AppState> state, std::string user_id,
                                             int frame_slot) {
  auto slot = voice_session_slot(*state);
  std::uint64_t epoch = 0;
  std::string conversation_id;
  {
    auto guard = co_await slot->lock.lock();
    const VoiceSession& session = slot->session;
    if (!session.e2ee || !session.mls_group_id) co_return;
    conversation_id = *session.mls_group_id;
    epoch = session.mls_epoch;
  }
  if (!frame_slot_ahead(frame_slot, epoch)) co_return;
  const KeyCatchUpTurn turn(slot, conversation_id);
  // Later frames from the same new epoch return at once and do not queue, since the take-in
  // already running covers them.
  if (!turn.held()) co_return;
  core::diag_logf("[voice-e2ee] frames under ring slot {} are ahead of epoch {} for {} — taking in its commits",
                  frame_slot, epoch, conversation_id);
  auto ingest_call = catch_up_pass(state, conversation_id, user_id);
  // A failure is only logged and the re-key below still runs, since the group may have advanced by
  // other means.
  if (auto ingested = co_await std::move(ingest_call); !ingested) {
    core::diag_logf("[voice-e2ee] taking in the commits of {}: {}", conversation_id, ingested.error().display());
  }
  // The group-change hook moves the call as the merge goes; this covers a session whose hooks
  // are not set up, and changes nothing when the call is at the group's epoch already.
  auto rekey_call = rekey_voice_session(state, conversation_id);
  co_await std::move(rekey_call);
}

// Puts the senders of a newly published track on the slot the call sends with. It uses key_slot
// and not the epoch's own slot, so a track published during the grace stays on the old key with
// the other senders, and move_senders_after_grace takes them over together.
asio::awaitable<void> voice_e2ee_track_published(std::shared_ptr<core::AppState> state) {
  auto slot = voice_session_slot(*state);
  auto guard = co_await slot->lock.lock();
  VoiceSession& session = slot->session;
  if (!session.room || !session.e2ee) co_return;
  const std::size_t count = set_sender_key_index(*session.room, session.key_slot);
  core::diag_logf("[voice-e2ee] local track published: {} sender cryptor(s) on ring slot {}", count, session.key_slot);
}

}  // namespace venlox::engine::voice
