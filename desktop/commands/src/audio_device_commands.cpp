/*
 * Lists the audio devices by running the blocking lookup on the runtime's blocking pool and
 * encoding what it returns.
 */
#include "venlox/commands/audio_device_commands.hpp"

#include "venlox/core/state.hpp"
#include "venlox/engine/voice/devices/audio_device_lookup.hpp"

namespace venlox::commands::audio_devices {

namespace asio = boost::asio;

asio::awaitable<Reply> list_audio_devices(args::list_audio_devices context) {
  auto state = context.managed<core::AppState>();
  auto audio = engine::voice::voice_audio(state->process());
  // The job captures `audio` by copy, so it holds its own handle and not a reference into this
  // coroutine's frame.
  auto list_call = core::on_blocking_pool(state->runtime().blocking_pool(),
                                          [audio] { return engine::voice::list_audio_devices_blocking(*audio); });
  auto devices = co_await std::move(list_call);
  co_return engine::voice::audio_devices_json(devices);
}

}  // namespace venlox::commands::audio_devices
