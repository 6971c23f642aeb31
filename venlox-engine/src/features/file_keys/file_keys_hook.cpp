#include "venlox/engine/file_keys/file_keys_hook.hpp"

#include "venlox/core/diag.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/engine/file_keys/file_key_cache_rows.hpp"
#include "venlox/engine/conversation_keys/key_state.hpp"
#include "venlox/engine/file_keys/file_keys.hpp"
#include "venlox/engine/mls/conversation_keks.hpp"
#include "crash_point.hpp"

namespace venlox::engine::file_keys {

namespace {

namespace asio = boost::asio;
using mls::GroupChangeKind;

// Step by step, each failure logged: the ring is fetched, the rotation is recorded as owed
// at the group's position (so a failed rotation, or a crash before it, stays due), then
// carried out.
asio::awaitable<void> rotate_after_removal(std::shared_ptr<core::AppState> state, std::string conversation_id) {
  auto user_call = core::active_user_for_signing(state);
  auto user = co_await std::move(user_call);
  if (!user) co_return;
  auto adopt_call = adopt_file_keys(state, conversation_id, *user, false);
  if (auto adopted = co_await std::move(adopt_call); !adopted) {
    core::diag_logf("[file-keys] ring fetch before rotation failed for {}: {}", conversation_id,
                    adopted.error().display());
  }
  {
    core::DatabaseSlot& slot = *state->db();
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return;
    std::optional<mls::KekCandidate> kek = mls::derive_file_kek(*slot.connection, conversation_id);
    if (!kek) co_return;
    if (auto owed = file_keys::mark_file_key_rotation_owed(*slot.connection, conversation_id, kek->position);
        !owed) {
      core::diag_logf("[file-keys] could not record owed rotation for {}: {}", conversation_id,
                      owed.error().display());
      co_return;
    }
  }
  crash_point("file_key_rotation:1");
  auto rotate_call = rotate_owed_file_key(state, conversation_id, *user);
  if (auto rotated = co_await std::move(rotate_call); !rotated) {
    core::diag_logf("[file-keys] rotation failed for {} (will retry): {}", conversation_id, rotated.error().display());
  }
}

// The ring follows its group as every conversation key does, but for two steps of its own:
// once the group moved on, an owed rotation goes before the re-wrap, and a removal owes one.
asio::awaitable<void> follow(std::shared_ptr<core::AppState> state, const mls::GroupChange& change) {
  if (change.kind == GroupChangeKind::epoch_advanced || change.kind == GroupChangeKind::caught_up) {
    auto upkeep = file_key_upkeep(state, change.conversation_id);
    co_await std::move(upkeep);
  } else if (change.kind == GroupChangeKind::members_changed) {
    if (change.removed.empty()) co_return;
    auto rotating = rotate_after_removal(state, change.conversation_id);
    co_await std::move(rotating);
  } else {
    auto following = conversation_keys::follow_group_change(file_ring_kind(), state, change);
    co_await std::move(following);
  }
}

}  // namespace

mls::GroupChangeHook file_keys_hook() {
  return mls::GroupChangeHook{
      .name = "file keys",
      .kinds = {GroupChangeKind::created, GroupChangeKind::joined, GroupChangeKind::epoch_advanced,
                GroupChangeKind::caught_up, GroupChangeKind::members_changed},
      .action = follow};
}

}  // namespace venlox::engine::file_keys
