#include "venlox/engine/file_keys/file_keys_hook.hpp"

#include "venlox/core/diag.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/engine/conversation_keys/key_cache_rows.hpp"
#include "venlox/engine/file_keys/file_keys.hpp"
#include "venlox/engine/mls/conversation_keks.hpp"
#include "crash_point.hpp"

namespace venlox::engine::file_keys {

namespace {

namespace asio = boost::asio;
using mls::GroupChangeKind;

asio::awaitable<void> mint_at_creation(std::shared_ptr<core::AppState> state, const mls::GroupChange& change) {
  auto minting = adopt_file_keys(state, change.conversation_id, change.user_id, true);
  if (auto minted = co_await std::move(minting); !minted) {
    core::diag_logf("[file-keys] create-time mint failed for {} (first upload will mint): {}", change.conversation_id,
                    minted.error().display());
  }
}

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
    if (auto owed = conversation_keys::mark_file_key_rotation_owed(*slot.connection, conversation_id, kek->position);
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

asio::awaitable<void> follow(std::shared_ptr<core::AppState> state, const mls::GroupChange& change) {
  switch (change.kind) {
    case GroupChangeKind::created: {
      auto minting = mint_at_creation(state, change);
      co_await std::move(minting);
      break;
    }
    case GroupChangeKind::joined: {
      auto adopting = try_adopt_file_keys(state, change.conversation_id);
      co_await std::move(adopting);
      break;
    }
    case GroupChangeKind::epoch_advanced:
    case GroupChangeKind::caught_up: {
      auto upkeep = file_key_upkeep(state, change.conversation_id);
      co_await std::move(upkeep);
      break;
    }
    case GroupChangeKind::members_changed: {
      if (change.removed.empty()) break;
      auto rotating = rotate_after_removal(state, change.conversation_id);
      co_await std::move(rotating);
      break;
    }
    default: break;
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
