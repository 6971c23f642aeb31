/*
 * Gives a conversation its key from the local cache, else from the wrapped copy on the service,
 * else by minting one where the caller allows it, and re-wraps a cached key once the group has
 * moved on. KeyKind supplies the parts that differ between kinds of key, so the control flow here
 * is shared. follow_group_change picks the path for a group event. Database work runs under the
 * slot mutex inside short helpers, and the reads and writes of the stored copy run after those
 * helpers have returned. The connection is therefore checked again each time the mutex is taken.
 */
#include "venlox/engine/conversation_keys/key_state.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "venlox/core/diag.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/engine/mls/group_head.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "crash_point.hpp"

namespace venlox::engine::conversation_keys {

namespace {

namespace asio = boost::asio;

core::CoreError not_signed_in() { return core::CoreError::user(core::CoreErrorCode::NotSignedIn); }

// The position this device has stored for the group. rewrap_due treats an empty result as nothing
// to do, so a conversation without a head is not re-wrapped.
std::optional<core::GroupPosition> stored_head(core::db::Connection& db, std::string_view conversation_id) {
  const std::int64_t generation = mls::load_mls_generation(db, conversation_id);
  const std::optional<mls::GroupHead> head = mls::peek_group_head(db, conversation_id, generation);
  if (!head) return std::nullopt;
  return core::GroupPosition{head->generation, head->epoch};
}

// Under the database slot: the wrap opened with a KEK of its epoch, cached, and the cache
// read back. No KEK here: none.
core::CoreResult<std::optional<crypto::SecretBytes>> open_and_cache(const KeyKind& kind, core::db::Connection& db,
                                                                    std::string_view conversation_id,
                                                                    const StoredWrap& stored) {
  // A missing KEK is not an error: fetch_service_key turns it into stored = true with no key,
  // which keeps adopt_key from minting over the existing one.
  std::optional<crypto::SecretBytes> kek = kind.kek_opening(db, conversation_id, stored.at);
  if (!kek) return std::nullopt;
  auto key = kind.open(kek->view(), stored);
  if (!key) return std::unexpected(std::move(key.error()));
  // The row records the position of the wrap, not the current head. A wrap from epoch 4 opened
  // while the head is at 6 is cached as 4, so rewrap_due can still see that it is behind.
  if (auto written = kind.write_cache(db, conversation_id, key->view(), stored.at); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // Callers get what the cache now holds, not the key just opened, so this result and a later
  // cached_key call come from the same row.
  auto cached = kind.read_cache(db, conversation_id);
  if (!cached) return std::unexpected(std::move(cached.error()));
  if (!*cached) return std::nullopt;
  return std::move((*cached)->key);
}

// Takes the mutex in its own coroutine so that the turn ends with this frame; mint_key can then
// post without holding the database.
asio::awaitable<core::CoreResult<std::optional<KekCandidate>>> current_kek(const KeyKind& kind, core::AppState& state,
                                                                          const std::string& conversation_id) {
  core::DatabaseSlot& slot = *state.db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(not_signed_in());
  co_return kind.current_kek(*slot.connection, conversation_id);
}

// Stores the key with the position of the wrap the service was last sent. That position is what
// later re-wrap checks compare with the head, so it must belong to the KEK actually used for the
// post.
asio::awaitable<core::CoreResult<void>> cache(const KeyKind& kind, core::AppState& state,
                                              const std::string& conversation_id, const crypto::SecretBytes& key,
                                              core::GroupPosition wrapped) {
  core::DatabaseSlot& slot = *state.db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(not_signed_in());
  co_return kind.write_cache(*slot.connection, conversation_id, key.view(), wrapped);
}

// A fresh key wrapped at the group's current epoch, posted as the conversation's first; the
// stored key instead when another device minted first. None without a KEK.
asio::awaitable<core::CoreResult<std::optional<crypto::SecretBytes>>> mint_key(const KeyKind& kind,
                                                                               std::shared_ptr<core::AppState> state,
                                                                               const std::string& conversation_id,
                                                                               const std::string& user_id) {
  auto deriving = current_kek(kind, *state, conversation_id);
  auto kek = co_await std::move(deriving);
  if (!kek) co_return std::unexpected(std::move(kek.error()));
  if (!*kek) co_return std::nullopt;
  auto fresh = kind.fresh((*kek)->position);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  auto posting = kind.write_stored(state, conversation_id, user_id, *fresh, **kek, WrapWrite::mint);
  auto accepted = co_await std::move(posting);
  if (!accepted) co_return std::unexpected(std::move(accepted.error()));
  if (!*accepted) {
    // Another device won the race: its key is the conversation's (ours is wiped on return).
    auto fetching = fetch_service_key(kind, state, conversation_id, user_id);
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    // This can still be empty, when no KEK on this device opens the other device's wrap.
    co_return std::move(fetched->key);
  }
  // At this point the service has the key and the cache does not. A process that stops here finds
  // no cached row on its next adopt_key and fetches the stored key.
  if (!kind.mint_crash_point.empty()) crash_point(kind.mint_crash_point);
  // Caching waits for the accepted post. Had the fresh key been cached first, a device that lost
  // the race would keep getting its own key from adopt_key, which returns a cached key without
  // asking the service.
  auto caching = cache(kind, *state, conversation_id, *fresh, (*kek)->position);
  if (auto cached = co_await std::move(caching); !cached) co_return std::unexpected(std::move(cached.error()));
  co_return std::move(*fresh);
}

// A cached key that is due for a re-wrap, with the KEK to wrap it under.
struct DueRewrap {
  // Moved out of the cache read, so the key stays usable after the database turn has ended.
  CachedKey cached;
  KekCandidate kek;
};

// Under the database slot: the cached key when it is due for a re-wrap. No open database,
// no row or nothing due: none; a read failure is logged.
asio::awaitable<std::optional<DueRewrap>> find_due_rewrap(const KeyKind& kind, core::AppState& state,
                                                          const std::string& conversation_id) {
  core::DatabaseSlot& slot = *state.db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::nullopt;
  core::db::Connection& db = *slot.connection;
  auto cached = kind.read_cache(db, conversation_id);
  if (!cached) {
    core::diag_logf("{} cache read failed for {}: {}", kind.log_tag, conversation_id, cached.error().display());
    co_return std::nullopt;
  }
  if (!*cached) co_return std::nullopt;
  // The head, the cached row and the KEK are all read within one database turn. The lambda can
  // capture by reference because rewrap_due calls it before returning.
  auto kek = rewrap_due(stored_head(db, conversation_id), (*cached)->wrapped,
                        [&] { return kind.current_kek(db, conversation_id); });
  if (!kek) co_return std::nullopt;
  co_return DueRewrap{std::move(**cached), std::move(*kek)};
}

}  // namespace

// Builds a position from signed database integers. A negative epoch becomes 0: cast directly, -1
// would turn into the largest 64-bit value and the key would look newer than any head, so it would
// not be re-wrapped.
core::GroupPosition stored_position(std::int64_t generation, std::int64_t epoch) {
  return core::GroupPosition{generation, static_cast<std::uint64_t>(std::max<std::int64_t>(0, epoch))};
}

// Compares twice, both times strictly. With the wrap at epoch 4 and the head at 4, derive is not
// called. With the head at 6, derive runs, and a candidate at 4 is dropped while one at 5 is
// returned, since it still moves the wrap forward. Checking the head first avoids deriving a key
// when nothing has changed.
std::optional<KekCandidate> rewrap_due(std::optional<core::GroupPosition> head, core::GroupPosition wrapped,
                                       const std::function<std::optional<KekCandidate>()>& derive) {
  if (!head || !(wrapped < *head)) return std::nullopt;
  std::optional<KekCandidate> candidate = derive();
  if (!candidate) return std::nullopt;
  // Dropping the candidate wipes its key.
  if (!(wrapped < candidate->position)) return std::nullopt;
  return candidate;
}

// A closed database is the NotSignedIn error, whereas an empty success means the database is open
// but has no row. adopt_key goes on to the service only in the second case.
asio::awaitable<core::CoreResult<std::optional<CachedKey>>> cached_key(const KeyKind& kind,
                                                                       std::shared_ptr<core::AppState> state,
                                                                       std::string conversation_id) {
  core::DatabaseSlot& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(not_signed_in());
  co_return kind.read_cache(*slot.connection, conversation_id);
}

// Success has three forms: nothing stored, stored but not openable here (stored = true, key
// empty), and stored with its key, which is by then cached. Callers must look at stored before
// taking an empty key to mean that the conversation has none.
asio::awaitable<core::CoreResult<ServiceKey>> fetch_service_key(const KeyKind& kind,
                                                                std::shared_ptr<core::AppState> state,
                                                                std::string conversation_id, std::string user_id) {
  auto reading = kind.read_stored(state, conversation_id, std::move(user_id));
  auto stored = co_await std::move(reading);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!*stored) co_return ServiceKey{};
  // The mutex is taken only after the service read has finished, so other database users do not
  // wait for it. The connection may have closed in the meantime, hence the check below.
  core::DatabaseSlot& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(not_signed_in());
  auto opened = open_and_cache(kind, *slot.connection, conversation_id, **stored);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return ServiceKey{.stored = true, .key = std::move(*opened)};
}

// Tries the cache, the service and then minting, and stops at the first that settles the matter.
// An empty success means there is no usable key yet, either because the stored one cannot be
// opened, minting was not allowed, or there was no KEK to mint with.
asio::awaitable<core::CoreResult<std::optional<crypto::SecretBytes>>> adopt_key(const KeyKind& kind,
                                                                                std::shared_ptr<core::AppState> state,
                                                                                std::string conversation_id,
                                                                                std::string user_id,
                                                                                bool allow_mint) {
  auto reading = cached_key(kind, state, conversation_id);
  auto cached = co_await std::move(reading);
  if (!cached) co_return std::unexpected(std::move(cached.error()));
  if (*cached) co_return std::move((*cached)->key);
  auto fetching = fetch_service_key(kind, state, conversation_id, user_id);
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  // A stored key this device cannot open yet is never replaced by a new one.
  if (fetched->stored || !allow_mint) co_return std::move(fetched->key);
  auto minting = mint_key(kind, state, conversation_id, user_id);
  co_return co_await std::move(minting);
}

// Passes allow_mint as false, so it can only pick up a key that exists already. With no active
// user it returns without logging; other failures are logged and not passed on.
asio::awaitable<void> try_adopt_key(const KeyKind& kind, std::shared_ptr<core::AppState> state,
                                    std::string conversation_id) {
  auto signing = core::active_user_for_signing(state);
  auto user = co_await std::move(signing);
  if (!user) co_return;
  auto adopting = adopt_key(kind, state, conversation_id, *user, false);
  if (auto adopted = co_await std::move(adopting); !adopted) {
    core::diag_logf("{} {} for {} (will retry lazily): {}", kind.log_tag, kind.adopt_failed, conversation_id,
                    adopted.error().display());
  }
}

// Posts the cached key again under a newer KEK; the key itself does not change. The cache row
// moves to the new position only after the post has returned without error, so a failed post
// leaves the row behind the head and the next pass finds it due again.
asio::awaitable<void> rewrap_if_behind(const KeyKind& kind, std::shared_ptr<core::AppState> state,
                                       std::string conversation_id) {
  auto finding = find_due_rewrap(kind, *state, conversation_id);
  std::optional<DueRewrap> due = co_await std::move(finding);
  if (!due) co_return;
  auto signing = core::active_user_for_signing(state);
  auto user = co_await std::move(signing);
  if (!user) co_return;
  auto posting = kind.write_stored(state, conversation_id, *user, due->cached.key, due->kek, WrapWrite::rewrap);
  auto accepted = co_await std::move(posting);
  if (!accepted) {
    core::diag_logf("{} re-wrap failed for {} (will retry on the next pass): {}", kind.log_tag, conversation_id,
                    accepted.error().display());
    co_return;
  }
  // A refused post is not a failure. Kinds with this flag replace the local key with the service's
  // and return, since caching ours would undo that. For other kinds a refusal falls through, and
  // the cached key is marked with the new position.
  if (!*accepted && kind.take_service_key_after_refused_rewrap) {
    auto fetching = fetch_service_key(kind, state, conversation_id, *user);
    if (auto fetched = co_await std::move(fetching); !fetched) {
      core::diag_logf("{} adopt after refused re-wrap failed for {}: {}", kind.log_tag, conversation_id,
                      fetched.error().display());
    }
    co_return;
  }
  auto caching = cache(kind, *state, conversation_id, due->cached.key, due->kek.position);
  // Signing out while the post was running closes the database; that ends the work without a log
  // line.
  if (auto cached = co_await std::move(caching);
      !cached && cached.error().code() != core::CoreErrorCode::NotSignedIn) {
    core::diag_logf("{} cache marker update failed for {}: {}", kind.log_tag, conversation_id,
                    cached.error().display());
  }
}

// Takes change by reference across suspension points, so the caller must keep it, and kind, alive
// until this coroutine completes. Failures are logged here or in the callees, and none reach the
// caller.
asio::awaitable<void> follow_group_change(const KeyKind& kind, std::shared_ptr<core::AppState> state,
                                          const mls::GroupChange& change) {
  switch (change.kind) {
    case mls::GroupChangeKind::created: {
      // Only the created event allows minting. The joined event below goes through try_adopt_key,
      // which never mints.
      auto minting = adopt_key(kind, state, change.conversation_id, change.user_id, true);
      if (auto minted = co_await std::move(minting); !minted) {
        core::diag_logf("{} {} for {} ({} will mint): {}", kind.log_tag, kind.mint_failed, change.conversation_id,
                        kind.first_use, minted.error().display());
      }
      break;
    }
    case mls::GroupChangeKind::joined: {
      auto adopting = try_adopt_key(kind, state, change.conversation_id);
      co_await std::move(adopting);
      break;
    }
    // Both events can leave the stored head ahead of the cached wrap. The check costs little when
    // it has not moved, because rewrap_due stops before deriving a KEK.
    case mls::GroupChangeKind::epoch_advanced:
    case mls::GroupChangeKind::caught_up: {
      auto rewrapping = rewrap_if_behind(kind, state, change.conversation_id);
      co_await std::move(rewrapping);
      break;
    }
    default: break;
  }
}

}  // namespace venlox::engine::conversation_keys
