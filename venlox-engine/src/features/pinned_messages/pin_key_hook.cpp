#include "venlox/engine/pinned_messages/pin_key_hook.hpp"

#include "venlox/core/diag.hpp"
#include "venlox/engine/pinned_messages/pin_key.hpp"

namespace venlox::engine::pinned_messages {

namespace {

namespace asio = boost::asio;
using mls::GroupChangeKind;

asio::awaitable<void> mint_at_creation(std::shared_ptr<core::AppState> state, const mls::GroupChange& change) {
  auto minting = adopt_pin_key(state, change.conversation_id, change.user_id, true);
  if (auto minted = co_await std::move(minting); !minted) {
    core::diag_logf("[pins] create-time key mint failed for {} (first pin will mint): {}", change.conversation_id,
                    minted.error().display());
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
      auto adopting = try_adopt_pin_key(state, change.conversation_id);
      co_await std::move(adopting);
      break;
    }
    case GroupChangeKind::epoch_advanced:
    case GroupChangeKind::caught_up: {
      auto rewrapping = maybe_rewrap_pin_key(state, change.conversation_id);
      co_await std::move(rewrapping);
      break;
    }
    default: break;
  }
}

}  // namespace

mls::GroupChangeHook pin_key_hook() {
  return mls::GroupChangeHook{
      .name = "pin key",
      .kinds = {GroupChangeKind::created, GroupChangeKind::joined, GroupChangeKind::epoch_advanced,
                GroupChangeKind::caught_up},
      .action = follow};
}

}  // namespace venlox::engine::pinned_messages
