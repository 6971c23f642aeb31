#pragma once
// Rotating this device's own leaf. A device that joined by Welcome sits in the tree as an
// unmerged leaf until it commits an update of its own, and every other member's commits
// carry it along; the library cannot say whether the own leaf is still unmerged, so the
// device keeps its own record of when it last rotated in each conversation
// (mls_self_update) and rotates when the record is missing or older than a week plus a
// fixed per-conversation delay of up to two days, so conversations do not rotate together.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "grovekit/ciphersuite.hpp"
#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::mls {

// The base rotation interval: seven days.
inline constexpr std::int64_t kSelfUpdateIntervalSeconds = 604'800;
// The per-conversation delay lies below two days.
inline constexpr std::uint64_t kSelfUpdateJitterSpan = 172'800;

// A staged self-update commit, ready for submission.
struct SelfUpdateOutcome {
  grovekit::Bytes commit;                       // the encoded MLS commit message
  std::uint64_t epoch = 0;                      // the epoch it was built on
  std::optional<grovekit::Bytes> group_info;    // the encoded GroupInfo of the new epoch
};

// 64-bit FNV-1a of the conversation id's bytes, modulo two days, in seconds.
std::uint64_t self_update_jitter(std::string_view conversation_id);

// Whether a rotation is due at `now` for a conversation whose last rotation happened at
// `last_at` (none: never rotated, or the record does not read).
bool self_update_due(std::string_view conversation_id, std::optional<std::chrono::system_clock::time_point> last_at,
                     std::chrono::system_clock::time_point now);

// When this device last rotated its leaf in the conversation; none without a row, when the
// read fails or the text is not RFC 3339.
std::optional<std::chrono::system_clock::time_point> last_self_update_at(core::db::Connection& db,
                                                                         std::string_view conversation_id);

// Records a rotation at `epoch` now; a failure is logged and swallowed.
void record_self_update(core::db::Connection& db, std::string_view conversation_id, std::uint64_t epoch);

// The cipher suite of the conversation's current group; none when it does not load.
std::optional<grovekit::Ciphersuite> group_ciphersuite(core::db::Connection& db, std::string_view conversation_id);

// Builds and stages a self-update commit on the group of (conversation, generation). A
// commit already pending must have been settled by the caller (settle_staged_commit); one
// still found is dropped, never merged blind. None when the group is missing or unusable
// (logged). The caller holds the group lock, the state lock and the database slot.
core::CoreResult<std::optional<SelfUpdateOutcome>> self_update_group(core::db::Connection& db,
                                                                     core::SignerCache& signers,
                                                                     std::string_view conversation_id,
                                                                     std::int64_t generation);

// Rotates the own leaf when due: builds, submits ("self-update") and, when the commit won
// the epoch, records the rotation and runs the after-epoch follow-ups. True when a rotation
// was committed.
core::asio::awaitable<core::CoreResult<bool>> self_update_if_due(std::shared_ptr<core::AppState> state,
                                                                 std::string conversation_id, std::string user_id);

// Moves the conversation to a new generation: records it, clears the rotation record (so
// the new generation's first rotation is due) and forgets the previous generation's group.
core::asio::awaitable<void> advance_generation(std::shared_ptr<core::AppState> state, std::string conversation_id,
                                               std::int64_t previous_generation, std::int64_t new_generation);

}  // namespace venlox::engine::mls
