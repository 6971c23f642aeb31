#pragma once
// An open ALSA stream as its owner and its worker thread share it, and the open that makes it.
#include <atomic>
#include <chrono>
#include <memory>

#include "libasound.hpp"
#include "pcmlink/alsa/host.hpp"

namespace pcmlink::alsa {

struct StreamState {
  std::chrono::steady_clock::time_point created_at;
  std::shared_ptr<AlsaHostState> host_state;
  Pcm pcm;  // non-blocking; closed with the last reference
  std::size_t bytes_per_frame = 0;
  snd_pcm_uframes_t period_frames = 0;
  snd_pcm_uframes_t buffer_frames = 0;
  std::size_t period_samples = 0;
  EquilibriumFill silence;  // one period
  TimeStamp created_htstamp;
  std::uint32_t sample_rate = 0;
  TimestampMode timestamp_mode = TimestampMode::None;
  bool playback = false;
  SampleFormat sample_format = SampleFormat::I16;
  std::atomic<bool> stop_requested{false};
};

// Opens the device's PCM for one stream and sets its hardware and software parameters: a buffer
// of two periods, start at one frame (capture) or two periods (playback), wake at one period,
// monotonic time stamps. The PCM is left prepared.
std::expected<std::shared_ptr<StreamState>, AudioError> open_stream(const AlsaDevice& device, const StreamParams& params,
                                                                    SampleFormat format, bool capture);

// Restricts fresh parameters to interleaved access and the stream's format, rate and channels.
std::expected<HwParams, AudioError> set_hw_params(snd_pcm_t* pcm, std::uint32_t rate, std::uint16_t channels,
                                                  SampleFormat format);

TimeStamp to_time_stamp(const snd_htimestamp_t& stamp);

}  // namespace pcmlink::alsa
