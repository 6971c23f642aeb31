#pragma once
// Finding and loading a conversation's group from the MLS store: as it is stored, with the
// standard sender-ratchet window, or ready to operate with the device's signer; and the
// whole-group operations other steps share (wiping a group's rows, dropping a pending
// commit, forgetting a group).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "grovekit/group.hpp"
#include "grovekit/signature.hpp"
#include "grovekit/stored_json.hpp"
#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/ds_state.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::mls {

// Every loaded group keeps 100 generations out of order and looks 1000 ahead.
inline constexpr std::uint32_t kOutOfOrderTolerance = 100;
inline constexpr std::uint32_t kMaximumForwardDistance = 1000;
// Every group keeps the message secrets of its last 8 past epochs, so that a message read
// (or sealed) a few commits late still opens; each sender is still checked against the
// members of the message's own epoch.
inline constexpr std::uint64_t kKeptPastEpochs = 8;

struct GroupAbsent {};
// The rows are there but do not read; the text is the storage error's.
struct GroupUnreadable {
  std::string error;
};
using LoadOutcome = std::variant<grovekit::MlsGroup, GroupAbsent, GroupUnreadable>;

// A loaded group with the device's signer for it.
struct ReadyGroup {
  grovekit::MlsGroup group;
  std::unique_ptr<grovekit::Signer> signer;
};

// The group as stored (no widening), keeping the standard count of past epochs: a group
// stored with another count takes it in memory, and its stored configuration follows with
// its next merge, in that merge's savepoint. An unreadable group is logged and held as it is.
LoadOutcome load_stored_group(core::db::Connection& db, crypto::ByteView group_id);
// Gives a loaded group the standard count of past epochs (in memory only).
void keep_past_epochs(grovekit::MlsGroup& group);
// The group of (conversation, generation) with the standard sender-ratchet window.
LoadOutcome load_mls_group(core::db::Connection& db, std::string_view conversation_id, std::int64_t generation);
// Gives the group the standard window and stores it; a failed store is logged and the
// group keeps the window for this use.
void widen_sender_ratchet(grovekit::MlsGroup& group, core::db::Connection& db);

// The group and its signer, or "MLS group not found for conversation {}", "mls load: {}",
// "no own leaf node", "signer not found in mls_kv".
core::CoreResult<ReadyGroup> require_mls_group(core::db::Connection& db, core::SignerCache& signers,
                                               std::string_view conversation_id, std::int64_t generation);
// True when the group of the conversation's current generation loads.
bool has_mls_group(core::db::Connection& db, std::string_view conversation_id);
// The device's signer for the group's own leaf: the cached expanded key for ML-DSA-44,
// otherwise the stored pair itself.
core::CoreResult<std::unique_ptr<grovekit::Signer>> load_group_signer(core::db::Connection& db,
                                                                      core::SignerCache& signers,
                                                                      const grovekit::MlsGroup& group);

// Deletes every library row of the group; stops at the first failing delete. Markers, the
// generation row and key packages stay.
std::expected<void, grovekit::MlsStorageError> wipe_group_state(core::db::Connection& db,
                                                                const grovekit::MlsGroup& group);
// Drops a pending commit this device staged as a member; any other state is left alone.
std::expected<void, grovekit::MlsStorageError> clear_pending_commit(grovekit::MlsGroup& group,
                                                                   core::db::Connection& db);

// Deletes this device's group of (conversation, generation) under the state lock, keeping
// the current epoch's file-key KEK first. An unreadable group keeps its rows.
core::asio::awaitable<core::CoreResult<void>> forget_group(core::AppState& state, std::string conversation_id,
                                                           std::int64_t generation);

}  // namespace venlox::engine::mls
