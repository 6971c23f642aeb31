/*
 * Supplies a hook that answers an epoch_advanced group change by rekeying the voice session for
 * the changed conversation, and that finishes only when the rekeying has.
 */
#include "venlox/engine/voice/voice_keys_hook.hpp"

#include "venlox/engine/voice/voice_e2ee.hpp"

namespace venlox::engine::voice {

namespace {

boost::asio::awaitable<void> follow(std::shared_ptr<core::AppState> state, const mls::GroupChange& change) {
  auto rekeying = rekey_voice_session(std::move(state), change.conversation_id);
  co_await std::move(rekeying);
}

}  // namespace

mls::GroupChangeHook voice_keys_hook() {
  return mls::GroupChangeHook{
      .name = "voice frame keys", .kinds = {mls::GroupChangeKind::epoch_advanced}, .action = follow};
}

}  // namespace venlox::engine::voice
