/*
 * Keeps the service's wrapped copies of a conversation's pin key and file keyring up to date with
 * the group, and carries out a file key rotation that is still owed. Both re-wraps take the same
 * path: find_due_rewrap reads the cached row and derives a KEK, the key is posted under it, and
 * the cache row then gets the new position. The slot mutex is held for the first and last steps
 * but not during the post, so the connection is checked again afterwards. The upkeep coroutines
 * log failures and return nothing, while the functions they call return their errors.
 */
#include "venlox/engine/conversation_keys/key_upkeep.hpp"

#include <fmt/format.h>

#include "venlox/core/diag.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/engine/mls/group_head.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/conversation_keys/key_cache_rows.hpp"
#include "venlox/engine/file_keys/file_keys.hpp"
#include "venlox/engine/pinned_messages/pin_key.hpp"

namespace venlox::engine::conversation_keys {

namespace {

// Reads the head for the generation currently stored. Without one there is nothing to compare a
// wrap with, and no re-wrap is due.
std::optional<core::GroupPosition> stored_head(core::db::Connection& db, std::string_view conversation_id) {
  const std::int64_t generation = mls::load_mls_generation(db, conversation_id);
  const std::optional<mls::GroupHead> head = mls::peek_group_head(db, conversation_id, generation);
  if (!head) return std::nullopt;
  return core::GroupPosition{head->generation, head->epoch};
}

// A cached key that is due for a re-wrap, with the KEK to wrap it under.
template <class Row>
struct DueRewrap {
  // Owns the cached row, including its secret, so the post can refer to it after the database turn
  // is over.
  Row row;
  KekCandidate kek;
};

// Both aliases are plain synchronous functions, which lets find_due_rewrap call them while it
// holds the slot mutex without suspending between the two reads.
template <class Row>
using CacheRead = core::CoreResult<std::optional<Row>> (*)(core::db::Connection&, std::string_view);
using KekDerivation = std::optional<KekCandidate> (*)(core::db::Connection&, std::string_view);

// Under the database slot: the cached row when it is due for a re-wrap. No open database,
// no row or nothing due: none; a read failure is logged after `read_failed`.
template <class Row>
core::asio::awaitable<std::optional<DueRewrap<Row>>> find_due_rewrap(core::AppState& state,
                                                                      const std::string& conversation_id,
                                                                      CacheRead<Row> read, KekDerivation derive,
                                                                      std::string_view read_failed) {
  core::DatabaseSlot& slot = *state.db();
  auto db_turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::nullopt;
  core::db::Connection& db = *slot.connection;
  auto cached = read(db, conversation_id);
  if (!cached) {
    core::diag_log(fmt::format("{} {}: {}", read_failed, conversation_id, cached.error().display()));
    co_return std::nullopt;
  }
  if (!*cached) co_return std::nullopt;
  // derive is called only if the head is past the cached position, so an up-to-date row costs two
  // reads and no key derivation.
  auto kek = rewrap_due(stored_head(db, conversation_id), (*cached)->wrapped,
                        [&] { return derive(db, conversation_id); });
  if (!kek) co_return std::nullopt;
  co_return DueRewrap<Row>{std::move(**cached), std::move(*kek)};
}

}  // namespace

// The candidate must itself be newer than the wrap; a newer head is not enough. For a wrap at
// epoch 7 and a head at 9, a KEK for 7 gives nothing, while a KEK for 8 or 9 is returned. Equal
// positions are never due, which stops repeated posts under the same epoch.
std::optional<KekCandidate> rewrap_due(std::optional<core::GroupPosition> head, core::GroupPosition wrapped,
                                       const std::function<std::optional<KekCandidate>()>& derive) {
  if (!head || !(wrapped < *head)) return std::nullopt;
  std::optional<KekCandidate> candidate = derive();
  if (!candidate) return std::nullopt;
  // Dropping the candidate wipes its key.
  if (!(wrapped < candidate->position)) return std::nullopt;
  return candidate;
}

// Moves the pin key's wrap to the current KEK. The position in the cache changes only after a
// successful post, so any earlier exit leaves the row due for the next pass.
core::asio::awaitable<void> maybe_rewrap_pin_key(std::shared_ptr<core::AppState> state, std::string conversation_id) {
  auto finding = find_due_rewrap<PinKeyCacheRow>(*state, conversation_id, &load_cached_pin_key, &mls::derive_pin_kek,
                                                 "[pins] key cache read failed for");
  std::optional<DueRewrap<PinKeyCacheRow>> due = co_await std::move(finding);
  if (!due) co_return;
  // Without an active user this ends quietly. rewrap_pin_keystate looks the user up again, and its
  // error would otherwise be logged as a failed re-wrap.
  auto signing = core::active_user_for_signing(state);
  if (auto user = co_await std::move(signing); !user) co_return;
  auto posting = rewrap_pin_keystate(state, conversation_id, due->row.kpin, due->kek);
  if (auto posted = co_await std::move(posting); !posted) {
    core::diag_logf("[pins] re-wrap failed for {} (will retry on the next pass): {}", conversation_id,
                    posted.error().display());
    co_return;
  }
  core::DatabaseSlot& slot = *state->db();
  auto db_turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return;
  // Only the position is written, as the cached pin key has not changed.
  if (auto recorded = record_pin_key_wrap(*slot.connection, conversation_id, due->kek.position); !recorded) {
    core::diag_logf("[pins] cache marker update failed for {}: {}", conversation_id, recorded.error().display());
  }
}

core::asio::awaitable<void> file_key_upkeep(std::shared_ptr<core::AppState> state, std::string conversation_id) {
  auto signing = core::active_user_for_signing(state);
  auto user = co_await std::move(signing);
  if (!user) co_return;
  // The rotation is finished before the re-wrap reads the cache, so the re-wrap works on whatever
  // row the rotation left. A failed rotation is only logged and does not hold up the re-wrap.
  auto rotating = file_keys::rotate_owed_file_key(state, conversation_id, *user);
  if (auto rotated = co_await std::move(rotating); !rotated) {
    core::diag_logf("[file-keys] owed rotation failed for {} (will retry): {}", conversation_id,
                    rotated.error().display());
  }
  auto rewrapping = maybe_rewrap_file_keys(state, conversation_id);
  co_await std::move(rewrapping);
}

// Like the pin key path, but the service can refuse the post. There are three outcomes: an error
// leaves the cache row as it was, a refusal leads to adopting the service's ring, and an accepted
// post records the new position. There is no user check here, so a missing user shows up as a
// logged re-wrap failure.
core::asio::awaitable<void> maybe_rewrap_file_keys(std::shared_ptr<core::AppState> state,
                                                   std::string conversation_id) {
  auto finding = find_due_rewrap<FileKeyCacheRow>(*state, conversation_id, &read_file_key_cache, &mls::derive_file_kek,
                                                  "[file-keys] cache read failed for");
  std::optional<DueRewrap<FileKeyCacheRow>> due = co_await std::move(finding);
  if (!due) co_return;
  auto posting = rewrap_file_keystate(state, conversation_id, due->row.keyring, due->kek);
  auto accepted = co_await std::move(posting);
  if (!accepted) {
    core::diag_logf("[file-keys] re-wrap failed for {} (will retry): {}", conversation_id,
                    accepted.error().display());
    co_return;
  }
  if (!*accepted) {
    // Another device wrapped a ring we do not hold all of: take the service's instead.
    auto adopting = adopt_file_keystate(state, conversation_id);
    if (auto adopted = co_await std::move(adopting); !adopted) {
      core::diag_logf("[file-keys] adopt after refused re-wrap failed for {}: {}", conversation_id,
                      adopted.error().display());
    }
    // Returning here matters: going on would write the refused keyring to the cache at the new
    // position, and the next pass would not find it due.
    co_return;
  }
  core::DatabaseSlot& slot = *state->db();
  auto db_turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return;
  // Writes the ring that was posted together with the position of its KEK, so the row describes
  // exactly the wrap the service accepted.
  if (auto written = write_file_key_cache(*slot.connection, conversation_id, due->row.keyring, due->kek.position);
      !written) {
    core::diag_logf("[file-keys] cache marker update failed for {}: {}", conversation_id, written.error().display());
  }
}

// Updates an existing row and never inserts one. If the conversation has no cached pin key, the
// statement changes nothing and still counts as success. The epoch is bound as a signed integer,
// and load_cached_pin_key converts it back through stored_position.
core::CoreResult<void> record_pin_key_wrap(core::db::Connection& db, std::string_view conversation_id,
                                           core::GroupPosition position) {
  auto updated = db.execute(
      "UPDATE pin_key_cache SET wrapped_generation = ?2, wrapped_epoch = ?3, updated_at = datetime('now') WHERE "
      "conversation_id = ?1",
      {conversation_id, position.generation, static_cast<std::int64_t>(position.epoch)});
  if (!updated) {
    return std::unexpected(core::CoreError::message(fmt::format("pin key cache marker update: {}", updated.error().display())));
  }
  return {};
}

// Reports only whether the post failed; any value in a successful result is dropped. kpin and kek
// are references, so the caller must keep both alive until this completes, as maybe_rewrap_pin_key
// does by holding them in due.
core::asio::awaitable<core::CoreResult<void>> rewrap_pin_keystate(std::shared_ptr<core::AppState> state,
                                                                 std::string conversation_id,
                                                                 const crypto::SecretBytes& kpin,
                                                                 const KekCandidate& kek) {
  auto signing = core::active_user_for_signing(state);
  auto user = co_await std::move(signing);
  if (!user) co_return std::unexpected(std::move(user.error()));
  auto posting = pinned_messages::post_pin_keystate(state, std::move(conversation_id), kpin, std::move(*user), kek, false);
  auto posted = co_await std::move(posting);
  if (!posted) co_return std::unexpected(std::move(posted.error()));
  co_return core::CoreResult<void>{};
}

// Passes the service's answer through: false means that the post went through but the wrap was
// refused, which maybe_rewrap_file_keys handles apart from an error.
core::asio::awaitable<core::CoreResult<bool>> rewrap_file_keystate(std::shared_ptr<core::AppState> state,
                                                                  std::string conversation_id,
                                                                  const crypto::SecretBytes& keyring,
                                                                  const KekCandidate& kek) {
  auto signing = core::active_user_for_signing(state);
  auto user = co_await std::move(signing);
  if (!user) co_return std::unexpected(std::move(user.error()));
  auto posting = file_keys::post_file_keystate(state, std::move(conversation_id), std::move(*user), keyring, kek,
                                               core::kFileKeystateRewrap);
  co_return co_await std::move(posting);
}

// Fetches the service's ring for the active user and discards the returned value, so the caller
// learns only whether the fetch succeeded.
core::asio::awaitable<core::CoreResult<void>> adopt_file_keystate(std::shared_ptr<core::AppState> state,
                                                                 std::string conversation_id) {
  auto signing = core::active_user_for_signing(state);
  auto user = co_await std::move(signing);
  if (!user) co_return std::unexpected(std::move(user.error()));
  auto fetching = file_keys::fetch_file_keystate_ring(state, std::move(conversation_id), std::move(*user));
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  co_return core::CoreResult<void>{};
}

}  // namespace venlox::engine::conversation_keys
