/*
 * Keeps a conversation's file key ring in step between this device's cache row and the keystate
 * held by the service. The shared conversation_keys routines do the adopting and rewrapping
 * through the functions listed in file_ring_kind, while owed rotations are run here. The
 * coroutines here that lock the database slot do so for one short step and hold no lock across
 * their service calls, so what was read earlier can be stale and an owed mark is judged again
 * before it is cleared. file_key_for_version looks up a single key, and file_key_upkeep tries an
 * owed rotation before a rewrap.
 */
#include "venlox/engine/file_keys/file_keys.hpp"

#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/ds_base64.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/engine/file_keys/file_key_cache_rows.hpp"
#include "venlox/engine/conversation_keys/key_state.hpp"
#include "venlox/engine/file_keys/file_key_ring.hpp"
#include "venlox/engine/ingest_run.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/kek_history.hpp"

namespace venlox::engine::file_keys {

namespace {

// Bounds the rounds in rotate_owed_file_key, so devices that keep overtaking one another can't
// hold it in a loop.
constexpr int kRotationAttempts = 3;

namespace ck = conversation_keys;

// A slot without an open connection is reported as nobody being signed in.
core::CoreError no_account_database() { return core::CoreError::user(core::CoreErrorCode::NotSignedIn); }

core::CoreResult<std::optional<ck::CachedKey>> read_ring_cache(core::db::Connection& db,
                                                              std::string_view conversation_id) {
  auto row = read_file_key_cache(db, conversation_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  // The owed mark is left behind here, since the shared code is given just the ring and its wrap
  // position. rotation_attempt reads the full row instead.
  return ck::CachedKey{.key = std::move((*row)->keyring), .wrapped = (*row)->wrapped};
}

// The KEK that opens a keystate sealed at `at`: the current epoch's when it is that one,
// else the one kept when this device left that epoch; none when this device has neither.
std::optional<crypto::SecretBytes> kek_opening(core::db::Connection& db, std::string_view conversation_id,
                                               core::GroupPosition at) {
  // Generation and epoch must both match. With a keystate sealed at (1, 7) and this device now at
  // (1, 9), the current KEK is passed over and the one kept for (1, 7) is looked up.
  if (std::optional<FileKek> current = mls::derive_file_kek(db, conversation_id)) {
    if (current->position == at) return std::move(current->kek);
  }
  return load_epoch_kek(db, conversation_id, at.generation, at.epoch);
}

core::CoreResult<crypto::SecretBytes> open_wrap(crypto::ByteView kek, const ck::StoredWrap& stored) {
  auto ring = open_file_key_ring(kek, stored.nonce, stored.wrap);
  if (!ring) return std::unexpected(std::move(ring.error()));
  if (auto checked = check_file_key_ring(ring->view()); !checked) return std::unexpected(std::move(checked.error()));
  // The count travels outside the seal, so it is compared with the ring that came out of it. Three
  // entries stored with key_version 2 are refused. A negative count becomes 0, which can't match
  // because the check above has already refused an empty ring.
  if (ring_key_count(ring->view()) != static_cast<std::uint64_t>(std::max<std::int64_t>(0, stored.key_count))) {
    return std::unexpected(core::CoreError::crypto("file key ring length disagrees with the stored key_version"));
  }
  return std::move(*ring);
}

asio::awaitable<core::CoreResult<std::optional<ck::StoredWrap>>> read_stored(std::shared_ptr<core::AppState> state,
                                                                            std::string conversation_id,
                                                                            std::string user_id) {
  auto reading = read_file_keystate(std::move(state), std::move(conversation_id), std::move(user_id));
  auto keystate = co_await std::move(reading);
  if (!keystate) co_return std::unexpected(std::move(keystate.error()));
  // No keystate at the service is a normal answer, not an error, and is passed on as an empty
  // optional.
  if (!*keystate) co_return std::nullopt;
  auto wrap = core::decode_ds_base64("file keystate wrap", (*keystate)->wrapped_keyring);
  if (!wrap) co_return std::unexpected(std::move(wrap.error()));
  auto nonce = core::decode_ds_base64("file keystate nonce", (*keystate)->nonce);
  if (!nonce) co_return std::unexpected(std::move(nonce.error()));
  // key_count is taken as the service gave it; open_wrap compares it with the ring once that is
  // decrypted.
  co_return ck::StoredWrap{.wrap = std::move(*wrap),
                           .nonce = std::move(*nonce),
                           .at = ck::stored_position((*keystate)->generation, (*keystate)->epoch),
                           .key_count = (*keystate)->key_version};
}

std::string_view write_op(ck::WrapWrite write) {
  // There is no default label, so a compiler can warn when an enumerator is added without a case.
  // The return after the switch serves values outside the three.
  switch (write) {
    case ck::WrapWrite::mint: return core::kFileKeystateMint;
    case ck::WrapWrite::rewrap: return core::kFileKeystateRewrap;
    case ck::WrapWrite::rotate: return core::kFileKeystateRotate;
  }
  return core::kFileKeystateRewrap;
}

// The ring and the KEK come by reference, so the caller must keep both alive until the result has
// been awaited. A false result is a refusal by the service, not a failure of the call.
asio::awaitable<core::CoreResult<bool>> write_stored(std::shared_ptr<core::AppState> state, std::string conversation_id,
                                                     std::string user_id, const crypto::SecretBytes& ring,
                                                     const FileKek& kek, ck::WrapWrite write) {
  auto posting = post_file_keystate(std::move(state), std::move(conversation_id), std::move(user_id), ring, kek,
                                    write_op(write));
  co_return co_await std::move(posting);
}

// The cache write after an accepted rotation and, in the same database turn, the owed mark
// cleared if the ring now reaches it: a removal recorded while the rotation was posted
// keeps its newer mark.
asio::awaitable<core::CoreResult<void>> cache_rotated_ring(core::AppState& state, const std::string& conversation_id,
                                                           const crypto::SecretBytes& ring, core::GroupPosition at) {
  core::DatabaseSlot& slot = *state.db();
  // Held until the coroutine ends, so no other holder of this mutex can change the row between the
  // write and the clearing of the mark.
  auto turn = co_await slot.mutex.lock();
  // Tested after the wait, because the slot may have changed before the lock was granted.
  if (!slot.connection) co_return std::unexpected(no_account_database());
  if (auto written = write_file_key_cache(*slot.connection, conversation_id, ring.view(), at); !written) {
    co_return std::unexpected(std::move(written.error()));
  }
  // The write may have kept the old row. The clearing reads the row again, so the mark never goes
  // on the strength of a ring that was not stored.
  co_return clear_met_file_key_rotation_owed(*slot.connection, conversation_id);
}

// The mark is judged again against the row as it is now, not as it was read.
asio::awaitable<core::CoreResult<void>> clear_owed_mark(core::AppState& state, const std::string& conversation_id) {
  core::DatabaseSlot& slot = *state.db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(no_account_database());
  co_return clear_met_file_key_rotation_owed(*slot.connection, conversation_id);
}

// The current file KEK under the database slot.
asio::awaitable<core::CoreResult<std::optional<FileKek>>> current_kek(core::AppState& state,
                                                                      const std::string& conversation_id) {
  core::DatabaseSlot& slot = *state.db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(no_account_database());
  co_return mls::derive_file_kek(*slot.connection, conversation_id);
}

// The answer of one attempt to the loop in rotate_owed_file_key. The value done covers a posted
// rotation, one no longer needed and one that can't be made here now; again asks for a new start
// from the cached row.
enum class RotationStep : std::uint8_t { done, again };

// One attempt of an owed rotation.
asio::awaitable<core::CoreResult<RotationStep>> rotation_attempt(std::shared_ptr<core::AppState> state,
                                                                 const std::string& conversation_id,
                                                                 const std::string& actor_id) {
  // This overload locks the slot just for the read. A removal can therefore be recorded while the
  // steps below run, which is why the final clearing looks at the row afresh.
  auto reading = read_file_key_cache(state, conversation_id);
  auto cached = co_await std::move(reading);
  if (!cached) co_return std::unexpected(std::move(cached.error()));
  if (!*cached || !(*cached)->rotation_owed) co_return RotationStep::done;
  // With an owed mark of (2, 6), a newest key at (2, 6) or later means that the rotation has been
  // met and only the mark is left to clear. A newest key at (2, 5) goes on to rotate.
  const FileKeyCacheRow& row = **cached;
  // A newest key at or after the owed mark was added after the removal, here or elsewhere.
  if (!(newest_ring_mark(row.keyring.view()) < *row.rotation_owed)) {
    auto clearing = clear_owed_mark(*state, conversation_id);
    auto cleared = co_await std::move(clearing);
    if (!cleared) co_return std::unexpected(std::move(cleared.error()));
    co_return RotationStep::done;
  }
  auto deriving = current_kek(*state, conversation_id);
  auto kek = co_await std::move(deriving);
  if (!kek) co_return std::unexpected(std::move(kek.error()));
  // Without a current KEK the new ring can't be sealed. The mark is left in place, so a later run
  // can try again.
  if (!*kek) co_return RotationStep::done;
  // The new key is marked with the position of the KEK that seals it, not with the owed position.
  // If that is still older than the owed mark, caching the ring leaves the mark set and a later
  // run rotates again.
  auto rotated = append_ring_key(row.keyring.view(), (*kek)->position);
  if (!rotated) co_return std::unexpected(std::move(rotated.error()));
  // The service is asked before the cache is written, so a new key that it refuses is not stored
  // on this device as part of the ring.
  auto posting = post_file_keystate(state, conversation_id, actor_id, *rotated, **kek, core::kFileKeystateRotate);
  auto accepted = co_await std::move(posting);
  if (!accepted) co_return std::unexpected(std::move(accepted.error()));
  // A false answer is no error; it leads to the fetch below.
  if (*accepted) {
    auto caching = cache_rotated_ring(*state, conversation_id, *rotated, (*kek)->position);
    auto cached_new = co_await std::move(caching);
    if (!cached_new) co_return std::unexpected(std::move(cached_new.error()));
    co_return RotationStep::done;
  }
  // The service holds another ring: read it rather than writing ours again.
  auto fetching = fetch_file_keystate_ring(state, conversation_id, actor_id);
  // Only whether a ring came back matters here. The next attempt starts from the cached row again
  // and stops early if its newest key reaches the mark. When the service has none to give, the run
  // ends without touching the mark.
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  if (!*fetched) co_return RotationStep::done;
  co_return RotationStep::again;
}

}  // namespace

// Tells the shared conversation_keys code how to handle file rings. The cache functions and
// kek_opening work on an open connection and lock nothing, so they must be called with the
// database slot held; read_stored and write_stored go to the service instead.
const conversation_keys::KeyKind& file_ring_kind() {
  // A local static is built once, on the first call, and C++ makes that safe across threads. The
  // returned reference stays valid until the program shuts down.
  static const ck::KeyKind kind{.log_tag = "[file-keys]",
                                .adopt_failed = "adopt failed",
                                .mint_failed = "create-time mint failed",
                                .first_use = "first upload",
                                .read_cache = read_ring_cache,
                                .write_cache = write_file_key_cache,
                                .current_kek = mls::derive_file_kek,
                                .kek_opening = kek_opening,
                                .open = open_wrap,
                                .fresh = new_file_key_ring,
                                .read_stored = read_stored,
                                .write_stored = write_stored,
                                .take_service_key_after_refused_rewrap = true,
                                .mint_crash_point = {}};
  return kind;
}

std::optional<crypto::SecretBytes> load_epoch_kek(core::db::Connection& db, std::string_view conversation_id,
                                                  std::int64_t generation, std::uint64_t epoch) {
  // The generation is part of the group id and the epoch then picks the KEK within that group, so
  // equal epochs of two generations are looked up under different ids.
  return mls::read_epoch_kek(db, mls::mls_group_id(conversation_id, generation), epoch);
}

asio::awaitable<core::CoreResult<std::optional<file_keys::FileKeyCacheRow>>> read_file_key_cache(
    std::shared_ptr<core::AppState> state, std::string conversation_id) {
  // Overload for callers that hold no lock. It waits for the slot and gives it back on return, so
  // the caller can go on to await the service without blocking other database work.
  core::DatabaseSlot& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(no_account_database());
  co_return file_keys::read_file_key_cache(*slot.connection, conversation_id);
}

asio::awaitable<core::CoreResult<std::optional<core::StoredFileKeystate>>> read_file_keystate(
    std::shared_ptr<core::AppState> state, std::string conversation_id, std::string actor_id) {
  auto read_call = core::ds_read_file_keystate(
      state, core::FileKeystateReadRequest{.conversation_id = std::move(conversation_id), .user_id = std::move(actor_id)});
  co_return co_await std::move(read_call);
}

// Seals the ring under the given KEK and sends it with the operation name. True means that the
// service accepted it, false that it did not take this ring. The caller updates the cache, as
// nothing is stored locally here.
asio::awaitable<core::CoreResult<bool>> post_file_keystate(std::shared_ptr<core::AppState> state,
                                                           std::string conversation_id, std::string actor_id,
                                                           const crypto::SecretBytes& ring, const FileKek& kek,
                                                           std::string_view op) {
  // Fetched first, so without a device id nothing is sealed or sent.
  std::optional<std::string> device_id = co_await state->ds().device_id.get();
  if (!device_id) co_return std::unexpected(core::CoreError::message("no device id for file keystate"));
  auto sealed = seal_file_key_ring(kek.kek.view(), ring.view());
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  // The version is the number of keys, so a ring of four is sent as 4, and open_wrap expects that
  // same count when the ring is read back. Generation and epoch name the KEK used for sealing,
  // which is how a reader knows the one to look up.
  core::FileKeystateUpsert upsert{.conversation_id = std::move(conversation_id),
                                  .wrapped_keyring = api::base64_encode(sealed->wrap),
                                  .nonce = api::base64_encode(sealed->nonce),
                                  .key_version = static_cast<std::int64_t>(ring_key_count(ring.view())),
                                  .generation = kek.position.generation,
                                  .epoch = static_cast<std::int64_t>(kek.position.epoch),
                                  .device_id = std::move(*device_id),
                                  .actor_id = std::move(actor_id),
                                  .op = std::string(op)};
  auto post_call = core::ds_post_file_keystate(state, std::move(upsert));
  co_return co_await std::move(post_call);
}

asio::awaitable<core::CoreResult<std::optional<crypto::SecretBytes>>> fetch_file_keystate_ring(
    std::shared_ptr<core::AppState> state, std::string conversation_id, std::string actor_id) {
  auto fetching = ck::fetch_service_key(file_ring_kind(), std::move(state), std::move(conversation_id),
                                        std::move(actor_id));
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  // An empty key passes through as a success, so callers have to test both the result and the
  // optional inside it.
  co_return std::move(fetched->key);
}

// The strings are taken by value so that the coroutine frame owns them, however long the caller's
// copies last.
asio::awaitable<core::CoreResult<std::optional<crypto::SecretBytes>>> adopt_file_keys(
    std::shared_ptr<core::AppState> state, std::string conversation_id, std::string actor_id, bool create) {
  auto adopting =
      ck::adopt_key(file_ring_kind(), std::move(state), std::move(conversation_id), std::move(actor_id), create);
  co_return co_await std::move(adopting);
}

asio::awaitable<core::CoreResult<void>> rotate_owed_file_key(std::shared_ptr<core::AppState> state,
                                                             std::string conversation_id, std::string actor_id) {
  // Another round follows only when the service refused the ring and then had one to give. After
  // the third such round the call still reports success and leaves the owed mark for a later run.
  for (int attempt = 1; attempt <= kRotationAttempts; ++attempt) {
    auto attempting = rotation_attempt(state, conversation_id, actor_id);
    auto step = co_await std::move(attempting);
    if (!step) co_return std::unexpected(std::move(step.error()));
    if (*step == RotationStep::done) co_return core::CoreResult<void>{};
  }
  co_return core::CoreResult<void>{};
}

asio::awaitable<core::CoreResult<std::optional<crypto::SecretBytes>>> ring_with_catch_up(
    std::shared_ptr<core::AppState> state, std::string conversation_id, std::string actor_id, bool create) {
  auto adopting = adopt_file_keys(state, conversation_id, actor_id, create);
  auto first = co_await std::move(adopting);
  // An error and a found ring both return at once. Only a success without a ring goes on to the
  // catch-up.
  if (!first || *first) co_return std::move(first);
  // Ingesting may bring in the group state, and with it the KEK, that the first try lacked.
  auto ingesting = ingest_conversation_guarded(state, conversation_id, actor_id, IngestContext{});
  // A failed catch-up is logged and not returned, since the second try may succeed all the same
  // and its result is what the caller gets.
  if (auto ingested = co_await std::move(ingesting); !ingested) {
    core::diag_logf("[file-keys] catch-up before re-reading the ring of {} failed: {}", conversation_id,
                    ingested.error().display());
  }
  // There is no third try: an empty result here is handed to the caller.
  auto readopting = adopt_file_keys(state, conversation_id, actor_id, create);
  co_return co_await std::move(readopting);
}

asio::awaitable<core::CoreResult<crypto::SecretBytes>> file_key_for_version(std::shared_ptr<core::AppState> state,
                                                                           std::string conversation_id,
                                                                           std::string actor_id,
                                                                           std::uint64_t version) {
  // Create is false because a newly made ring could not contain the key that an existing file was
  // sealed under.
  auto ringing = ring_with_catch_up(state, conversation_id, actor_id, false);
  auto ring = co_await std::move(ringing);
  if (!ring) co_return std::unexpected(std::move(ring.error()));
  // With two keys in this ring and version 3 asked for, the lookup comes back empty and the
  // service is asked next.
  if (*ring) {
    if (auto key = key_at_version((*ring)->view(), version)) co_return std::move(*key);
  }
  // The service may hold a longer ring than the one cached here.
  auto fetching = fetch_file_keystate_ring(state, conversation_id, actor_id);
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  if (*fetched) {
    if (auto key = key_at_version((*fetched)->view(), version)) co_return std::move(*key);
  }
  // Reached when neither ring holds the version. Version 0 also ends here, since key_at_version
  // accepts none below 1.
  co_return std::unexpected(
      core::CoreError::message(fmt::format("file key version {} is not available on this device yet", version)));
}

// Nothing is returned, so a caller can't tell from this call whether a ring was adopted.
asio::awaitable<void> try_adopt_file_keys(std::shared_ptr<core::AppState> state, std::string conversation_id) {
  auto adopting = ck::try_adopt_key(file_ring_kind(), std::move(state), std::move(conversation_id));
  co_await std::move(adopting);
}

// Leaves it to the shared code to decide whether the wrap is behind. The outcome isn't passed
// back, so file_key_upkeep has no error to handle from it.
asio::awaitable<void> maybe_rewrap_file_keys(std::shared_ptr<core::AppState> state, std::string conversation_id) {
  auto rewrapping = ck::rewrap_if_behind(file_ring_kind(), std::move(state), std::move(conversation_id));
  co_await std::move(rewrapping);
}

asio::awaitable<void> file_key_upkeep(std::shared_ptr<core::AppState> state, std::string conversation_id) {
  auto signing = core::active_user_for_signing(state);
  auto user = co_await std::move(signing);
  // Both the rotation and its post need an acting user, so without one the upkeep ends quietly and
  // the rewrap is skipped too.
  if (!user) co_return;
  // Rotation comes before the rewrap, so the rewrap starts from the cache as the rotation left it.
  auto rotating = rotate_owed_file_key(state, conversation_id, *user);
  // A failed rotation is logged and does not stop the rewrap.
  if (auto rotated = co_await std::move(rotating); !rotated) {
    core::diag_logf("[file-keys] owed rotation failed for {} (will retry): {}", conversation_id,
                    rotated.error().display());
  }
  auto rewrapping = maybe_rewrap_file_keys(state, conversation_id);
  co_await std::move(rewrapping);
}

}  // namespace venlox::engine::file_keys
