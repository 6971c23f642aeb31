#pragma once
// Moving a running call to other audio devices without leaving the room: the microphone's
// device stream and capture thread are replaced behind the same published track and audio
// source, the speaker's stream behind the same mixer. Devices open and close on the blocking
// pool, never under the voice session lock.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::voice {

// The call's microphone moves to `device_name` (a listed device id, or "default"; a name the
// opener cannot find falls back to the default device and the label is kept). Outside a call,
// or in a listen-only one, the name is only remembered for the session and nothing opens.
// Fails with the opener's text, "audio init panicked: …", "not in a voice channel" (the call
// ended while the device opened) or "no mic session to switch"; the device this call opened is
// closed again on every failure, and the call keeps its old microphone.
boost::asio::awaitable<core::CoreResult<void>> switch_microphone(std::shared_ptr<core::AppState> state,
                                                                std::string device_name);

// The call's playback moves to `device_name`. The same device already open is left alone;
// otherwise the old stream closes first, then the new one opens (also outside a call, where
// the mixer plays silence). A failed open leaves no speaker until the next successful switch.
boost::asio::awaitable<core::CoreResult<void>> switch_voice_output(std::shared_ptr<core::AppState> state,
                                                                  std::string device_name);

}  // namespace venlox::engine::voice
