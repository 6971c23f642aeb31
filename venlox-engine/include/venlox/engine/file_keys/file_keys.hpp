#pragma once
// Bringing a conversation's file key ring onto this device and keeping it current: the
// keystate the delivery service keeps (the ring sealed under one epoch's file KEK), its
// adoption, the first mint, the rotation owed after a removal and the lookup of a key by
// version. Rings are named by the plain conversation id everywhere, also after the group
// was rebuilt under a new generation: the KEK follows the stored generation.
//
// Adoption, the mint and the re-wrap are the conversation-key machine's
// (conversation_keys/key_state.hpp); the rotation and the version lookup are the ring's own.
// No per-conversation lock: the database slot is taken for local steps only, never across
// a delivery-service call. Two rules keep interleavings from losing keys: the cache takes
// only a ring that keeps every key it holds, and a write the service refused is followed by
// a fresh read, never by the same write again.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "venlox/core/ds/file_keystate_calls.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/engine/file_keys/file_key_cache_rows.hpp"
#include "venlox/engine/conversation_keys/key_state.hpp"
#include "venlox/engine/mls/conversation_keks.hpp"

namespace venlox::engine::file_keys {

namespace asio = boost::asio;

// The KEK of one epoch with its (generation, epoch).
using FileKek = mls::KekCandidate;

// The KEK kept for the conversation's group at `generation` when it left `epoch`.
std::optional<crypto::SecretBytes> load_epoch_kek(core::db::Connection& db, std::string_view conversation_id,
                                                  std::int64_t generation, std::uint64_t epoch);

// The cached row under the database slot; `not_signed_in` when no database is open.
asio::awaitable<core::CoreResult<std::optional<file_keys::FileKeyCacheRow>>> read_file_key_cache(
    std::shared_ptr<core::AppState> state, std::string conversation_id);

// The delivery service's keystate of the conversation, or none before its first mint.
asio::awaitable<core::CoreResult<std::optional<core::StoredFileKeystate>>> read_file_keystate(
    std::shared_ptr<core::AppState> state, std::string conversation_id, std::string actor_id);

// Seals `ring` under `kek` and writes it with `op`; whether the service took it. Fails with
// "no device id for file keystate" (nothing sent) while the device has no id.
asio::awaitable<core::CoreResult<bool>> post_file_keystate(std::shared_ptr<core::AppState> state,
                                                           std::string conversation_id, std::string actor_id,
                                                           const crypto::SecretBytes& ring, const FileKek& kek,
                                                           std::string_view op);

// The service's ring when this device can open it (the current KEK or one kept for the
// keystate's epoch), cached on the way; the cached ring after that (the longer of the two).
asio::awaitable<core::CoreResult<std::optional<crypto::SecretBytes>>> fetch_file_keystate_ring(
    std::shared_ptr<core::AppState> state, std::string conversation_id, std::string actor_id);

// The ring this device should use: the cached one (nothing else is asked), else the
// service's; with `create`, a first ring minted when the service holds none at all.
asio::awaitable<core::CoreResult<std::optional<crypto::SecretBytes>>> adopt_file_keys(
    std::shared_ptr<core::AppState> state, std::string conversation_id, std::string actor_id, bool create);

// Carries out an owed rotation, at most three attempts; success also when nothing is owed,
// when no KEK can be derived, and after three refused writes (the mark stays for later).
asio::awaitable<core::CoreResult<void>> rotate_owed_file_key(std::shared_ptr<core::AppState> state,
                                                             std::string conversation_id, std::string actor_id);

// The ring by adoption; when none comes, one ingest pass of the conversation (its Welcome
// or commits may bring the group state the keystate needs) and a second adoption. A
// failed pass is logged, not returned.
asio::awaitable<core::CoreResult<std::optional<crypto::SecretBytes>>> ring_with_catch_up(
    std::shared_ptr<core::AppState> state, std::string conversation_id, std::string actor_id, bool create);

// The 32-byte key of ring version `version`, also from a longer ring the service holds.
// "file key version <n> is not available on this device yet" when no ring holds it.
asio::awaitable<core::CoreResult<crypto::SecretBytes>> file_key_for_version(std::shared_ptr<core::AppState> state,
                                                                           std::string conversation_id,
                                                                           std::string actor_id,
                                                                           std::uint64_t version);

// The adoption a device runs after it joined a group (by Welcome or external commit), for
// the active user; a failure is only logged, and the next use retries.
asio::awaitable<void> try_adopt_file_keys(std::shared_ptr<core::AppState> state, std::string conversation_id);

// Wraps the cached ring again once the group has moved past its wrap; a refused post means
// the service holds a ring this one lacks, and that ring is taken instead.
asio::awaitable<void> maybe_rewrap_file_keys(std::shared_ptr<core::AppState> state, std::string conversation_id);
// An owed rotation first, then the re-wrap; for the user who signs this device's requests,
// nothing without one. Logs and ends on any failure.
asio::awaitable<void> file_key_upkeep(std::shared_ptr<core::AppState> state, std::string conversation_id);

// The ring as the conversation-key machine knows it (conversation_keys/key_state.hpp).
const conversation_keys::KeyKind& file_ring_kind();

}  // namespace venlox::engine::file_keys
