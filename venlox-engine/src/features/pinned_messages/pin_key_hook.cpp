/*
 * Ties pin-key upkeep to group changes by handing the listed kinds of change, with the pin key
 * table, to the shared follow routine.
 */
#include "venlox/engine/pinned_messages/pin_key_hook.hpp"

#include "venlox/engine/conversation_keys/key_state.hpp"
#include "venlox/engine/pinned_messages/pin_key.hpp"

namespace venlox::engine::pinned_messages {

namespace {

// The change is held by reference across a suspension, so it must outlive the awaitable.
boost::asio::awaitable<void> follow(std::shared_ptr<core::AppState> state, const mls::GroupChange& change) {
  auto following = conversation_keys::follow_group_change(pin_key_kind(), std::move(state), change);
  co_await std::move(following);
}

}  // namespace

mls::GroupChangeHook pin_key_hook() {
  using mls::GroupChangeKind;
  return mls::GroupChangeHook{
      .name = "pin key",
      .kinds = {GroupChangeKind::created, GroupChangeKind::joined, GroupChangeKind::epoch_advanced,
                GroupChangeKind::caught_up},
      .action = follow};
}

}  // namespace venlox::engine::pinned_messages
