/*
 * Drives the audio device tests: a microphone test with optional monitoring, a test tone, and a
 * recording that is played back. Each body awaits one engine call on the shared AppState and keeps
 * nothing of its own between calls. Starting, monitoring and playing can fail and convert the
 * engine's result, while the stop commands and the subscription answer null. Test events reach the
 * page through their own sink, separate from the one for voice calls.
 */
#include "venlox/commands/voice_test_commands.hpp"

#include "venlox/core/state.hpp"
#include "venlox/engine/voice/devices/voice_test.hpp"

namespace venlox::commands::voice_test {

namespace asio = boost::asio;
namespace engine_voice = engine::voice;

asio::awaitable<Reply> start_mic_test(args::start_mic_test context) {
  auto start_call = engine_voice::start_mic_test(context.managed<core::AppState>(), context.inputDeviceId(),
                                                 context.outputDeviceId(), context.monitor());
  auto started = co_await std::move(start_call);
  co_return command_result_to_invoke(started);
}

asio::awaitable<Reply> stop_mic_test(args::stop_mic_test context) {
  auto stop_call = engine_voice::stop_mic_test(context.managed<core::AppState>());
  // No result is examined, so stopping gives the same null reply whether or not a test was
  // running.
  co_await std::move(stop_call);
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> set_mic_test_monitor(args::set_mic_test_monitor context) {
  // The output device is passed along with the switch in both directions, even when monitoring is
  // being turned off.
  auto set_call = engine_voice::set_mic_test_monitor(context.managed<core::AppState>(), context.enabled(),
                                                     context.outputDeviceId());
  auto set = co_await std::move(set_call);
  co_return command_result_to_invoke(set);
}

asio::awaitable<Reply> subscribe_voice_test_events(args::subscribe_voice_test_events context) {
  const EventChannel channel = context.onEvent();
  // The closure copies the channel, so the sink can outlive this command. This sink returns
  // nothing, unlike the one for voice calls.
  auto sink = std::make_shared<const engine_voice::VoiceTestEventSink>(
      [channel](const engine_voice::VoiceTestEvent& event) { channel.send(engine_voice::voice_test_event_json(event)); });
  // Ownership of the sink goes to the engine, which does the storing; this body takes no lock
  // itself.
  auto subscribe_call = engine_voice::subscribe_voice_test_events(context.managed<core::AppState>(), std::move(sink));
  co_await std::move(subscribe_call);
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> play_test_tone(args::play_test_tone context) {
  auto play_call = engine_voice::play_test_tone(context.managed<core::AppState>(), context.outputDeviceId(),
                                                context.kind());
  auto played = co_await std::move(play_call);
  co_return command_result_to_invoke(played);
}

asio::awaitable<Reply> stop_test_playback(args::stop_test_playback context) {
  auto stop_call = engine_voice::stop_test_playback(context.managed<core::AppState>());
  co_await std::move(stop_call);
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> record_and_play_back(args::record_and_play_back context) {
  auto record_call = engine_voice::record_and_play_back(context.managed<core::AppState>(), context.inputDeviceId(),
                                                        context.outputDeviceId(), context.durationMs());
  auto recorded = co_await std::move(record_call);
  co_return command_result_to_invoke(recorded);
}

}  // namespace venlox::commands::voice_test
