#pragma once
// The one machine behind the keys a conversation keeps beside its group: the pin key and the
// file-key ring. Each is kept by the delivery service sealed under a KEK that every member
// exports from the group at one (generation, epoch), and by each device that holds it in a
// cache row with the position of the last wrap it knows the service to keep. The machine:
//
//   adopt     the cached key; else the service's when this device holds a KEK that opens it
//             (cached on the way); else, when allowed and the service holds none, a mint
//   mint      a fresh key wrapped at the group's current epoch and posted as the first; the
//             service refuses it when another device minted first, and that key is taken
//   re-wrap   once the group has moved past the cached wrap, the key is wrapped again under
//             the new epoch's KEK (only devices actually behind post)
//
// What differs between the two is a `KeyKind`: how the cache row is read and written, which
// KEKs open a stored wrap, how a wrap is opened and checked, what a fresh key is, how the
// service is asked and written to, and what a refused re-wrap means. The ring's rotation
// after a removal is the ring's own (file_keys.hpp), built from the same pieces.
//
// The database slot is taken for local steps only, never across a delivery-service call.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/mls_slots.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/engine/mls/conversation_keks.hpp"
#include "venlox/engine/mls/group_changes.hpp"

namespace venlox::engine::conversation_keys {

using mls::KekCandidate;

// A key as the service keeps it, its text fields decoded.
struct StoredWrap {
  crypto::Bytes wrap;          // the sealed key and its tag
  crypto::Bytes nonce;
  core::GroupPosition at;      // where the KEK that sealed it was exported
  std::int64_t key_count = 1;  // the number of keys the service says it holds (a ring's key_version)
};

// The position a stored wrap names (an epoch below zero counts as zero).
core::GroupPosition stored_position(std::int64_t generation, std::int64_t epoch);

// A device's own copy, with the position of the last wrap it knows the service to keep.
struct CachedKey {
  crypto::SecretBytes key;
  core::GroupPosition wrapped;
};

enum class WrapWrite : std::uint8_t { mint, rewrap, rotate };

// What the service says of the conversation's key: none stored, one this device cannot
// open (no KEK of its epoch here), or the key, now cached.
struct ServiceKey {
  bool stored = false;
  std::optional<crypto::SecretBytes> key;
};

using StoredRead = core::asio::awaitable<core::CoreResult<std::optional<StoredWrap>>> (*)(
    std::shared_ptr<core::AppState>, std::string conversation_id, std::string user_id);
using StoredWrite = core::asio::awaitable<core::CoreResult<bool>> (*)(std::shared_ptr<core::AppState>,
                                                                       std::string conversation_id,
                                                                       std::string user_id,
                                                                       const crypto::SecretBytes& key,
                                                                       const KekCandidate& kek, WrapWrite write);

struct KeyKind {
  std::string_view log_tag;        // "[pins]"
  std::string_view adopt_failed;   // "pin-key adopt failed"
  std::string_view mint_failed;    // "create-time key mint failed"
  std::string_view first_use;      // "first pin": what mints the key when its creator could not
  // Local steps, under the database slot.
  core::CoreResult<std::optional<CachedKey>> (*read_cache)(core::db::Connection&, std::string_view conversation_id);
  core::CoreResult<void> (*write_cache)(core::db::Connection&, std::string_view conversation_id, crypto::ByteView key,
                                        core::GroupPosition wrapped);
  std::optional<KekCandidate> (*current_kek)(core::db::Connection&, std::string_view conversation_id);
  // The KEK that opens a wrap made at `at`, when this device holds one.
  std::optional<crypto::SecretBytes> (*kek_opening)(core::db::Connection&, std::string_view conversation_id,
                                                    core::GroupPosition at);
  // Opens a wrap and checks what it holds.
  core::CoreResult<crypto::SecretBytes> (*open)(crypto::ByteView kek, const StoredWrap& stored);
  // A fresh key for a mint at `at`.
  core::CoreResult<crypto::SecretBytes> (*fresh)(core::GroupPosition at);
  // The service.
  StoredRead read_stored;
  StoredWrite write_stored;
  // A refused re-wrap means the service holds a key this cache lacks (the ring: take the
  // service's), or only that another device wrapped the same key first (the pin key: the
  // wrap is there all the same).
  bool take_service_key_after_refused_rewrap = false;
  // Where a test build may stop the process once the service took a mint, before the cache.
  std::string_view mint_crash_point;
};

// The rewrap due test: the KEK candidate when the cached wrap position `wrapped` is behind
// both the group head and the candidate, none otherwise. `derive` runs only when the head
// is ahead of the wrap; a candidate that is not ahead is dropped (and wiped).
std::optional<KekCandidate> rewrap_due(std::optional<core::GroupPosition> head, core::GroupPosition wrapped,
                                       const std::function<std::optional<KekCandidate>()>& derive);

// The cached key; `not_signed_in` when no database is open.
core::asio::awaitable<core::CoreResult<std::optional<CachedKey>>> cached_key(const KeyKind& kind,
                                                                            std::shared_ptr<core::AppState> state,
                                                                            std::string conversation_id);

// The service's key, opened and cached when this device can; the cached key after that
// (which a ring keeps when the service's lacks a key it holds).
core::asio::awaitable<core::CoreResult<ServiceKey>> fetch_service_key(const KeyKind& kind,
                                                                      std::shared_ptr<core::AppState> state,
                                                                      std::string conversation_id,
                                                                      std::string user_id);

// The key this device should use: the cached one (nothing else is asked), else the
// service's, else with `allow_mint` a first one when the service holds none at all. None:
// this device cannot have it yet.
core::asio::awaitable<core::CoreResult<std::optional<crypto::SecretBytes>>> adopt_key(
    const KeyKind& kind, std::shared_ptr<core::AppState> state, std::string conversation_id, std::string user_id,
    bool allow_mint);

// The adoption a device runs after it joined a group, for the user who signs its requests;
// quiet without one, a failure logged "<tag> <adopt failed> for <conversation> (will retry
// lazily): <error>".
core::asio::awaitable<void> try_adopt_key(const KeyKind& kind, std::shared_ptr<core::AppState> state,
                                          std::string conversation_id);

// Wraps the cached key again when the group has moved past its wrap; logs and ends on any
// failure, to be tried again the next time the group is caught up.
core::asio::awaitable<void> rewrap_if_behind(const KeyKind& kind, std::shared_ptr<core::AppState> state,
                                             std::string conversation_id);

// What a key does when its group changes: its creator mints it (a failure logged "<tag>
// <mint failed> for <conversation> (<first use> will mint): <error>"), a device
// that joins adopts it, and once the group moved on or was caught up a wrap that is behind
// is made again.
core::asio::awaitable<void> follow_group_change(const KeyKind& kind, std::shared_ptr<core::AppState> state,
                                                const mls::GroupChange& change);

}  // namespace venlox::engine::conversation_keys
