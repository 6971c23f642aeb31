#pragma once
// The user's self-mute in a voice session, as the audio side reads it: one shared atomic
// boolean that the session's commands write and that capture callbacks read once per block.
#include <atomic>
#include <memory>

namespace venlox::engine::voice {

using SelfMutedFlag = std::shared_ptr<std::atomic<bool>>;

inline SelfMutedFlag new_self_muted_flag(bool muted = false) { return std::make_shared<std::atomic<bool>>(muted); }

}  // namespace venlox::engine::voice
