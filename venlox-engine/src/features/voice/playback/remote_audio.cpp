#include "venlox/engine/voice/playback/remote_audio.hpp"

#include <algorithm>
#include <cstdlib>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "venlox/core/diag.hpp"

namespace venlox::engine::voice {

namespace asio = boost::asio;

namespace {

// One pending wake is enough: the drain takes every frame there is each time it wakes.
using DrainWake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

void send(const std::shared_ptr<const VoiceEventSink>& sink, VoiceEvent event) {
  if (sink) (void)(*sink)(std::move(event));
}

}  // namespace

bool frame_is_loud(std::span<const std::int16_t> samples) {
  int peak = 0;
  for (std::int16_t sample : samples) peak = std::max(peak, std::abs(static_cast<int>(sample)));
  return peak > kLoudPeak;
}

std::optional<bool> SpeakingTracker::step(bool loud) {
  if (loud) {
    ++loud_run;
    if (loud_run >= 2) {
      hangover = kSpeechHangover;
      if (!speaking) {
        speaking = true;
        return true;
      }
    }
  } else {
    loud_run = 0;
    if (hangover > 0) --hangover;
  }
  if ((hangover != 0) != speaking) {
    speaking = hangover != 0;
    return speaking;
  }
  return std::nullopt;
}

DrainPass::DrainPass(DrainInputs& inputs)
    : inputs_(inputs), meter_(new_band_meter(kVoiceBandCentres, kVoiceBandRate)) {
  buffer_.reserve(livekit::kAudioFrameSamples);
}

void DrainPass::frame(std::span<const std::int16_t> samples, std::chrono::steady_clock::time_point now) {
  if (!inputs_.shared_audio) {
    const bool loud = frame_is_loud(samples);
    band_meter_process(meter_, samples);
    if (inputs_.band_table) {
      if (auto bands = publish_band_levels(*inputs_.band_table, inputs_.identity, band_meter_levels(meter_), now))
        send(inputs_.event_sink, std::move(*bands));
    }
    if (auto changed = speech_.step(loud)) {
      if (*changed) send(inputs_.event_sink, SpeakingStarted{inputs_.identity});
      else send(inputs_.event_sink, SpeakingStopped{inputs_.identity});
    }
  }
  buffer_.clear();
  for (std::int16_t sample : samples) buffer_.push_back(static_cast<float>(sample) / 32768.0f);
  const std::size_t written = inputs_.ring ? inputs_.ring(buffer_) : 0;
  if (written < buffer_.size()) inputs_.dropped->fetch_add(buffer_.size() - written);
}

asio::awaitable<void> remote_audio_drain_task(DrainInputs inputs) {
  DrainPass pass(inputs);
  core::diag_logf("[voice] remote drain task started for {}", inputs.label);
  // The track wakes the task with each frame it takes in (and at its close), so a frame waits
  // for no poll; a wake given while the task was busy stays for its next wait.
  auto wake = std::make_shared<DrainWake>(co_await asio::this_coro::executor, 1);
  inputs.track->set_on_push(std::make_shared<const std::function<void()>>(
      [wake] { (void)wake->try_send(boost::system::error_code{}); }));
  struct Unhook {
    livekit::RemoteAudioStream& track;
    ~Unhook() { track.set_on_push(nullptr); }
  } unhook{*inputs.track};
  for (;;) {
    auto frame = inputs.track->try_pop();
    if (!frame) {
      if (inputs.track->closed()) break;
      co_await wake->async_receive(asio::use_awaitable);
      continue;
    }
    pass.frame(frame->samples, std::chrono::steady_clock::now());
  }
  if (!inputs.shared_audio && inputs.band_table) remove_band_levels(*inputs.band_table, inputs.identity);
  core::diag_logf("[voice] remote drain task ended for {} ({} samples dropped at the ring)", inputs.label,
                  inputs.dropped->load());
}

}  // namespace venlox::engine::voice
