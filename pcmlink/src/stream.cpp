/*
 * Turns a host's stream parameters into an ALSA stream or a PulseAudio request and starts or
 * pauses the result. The public build functions fix the direction and share one template, which
 * picks the backend from the device. On the PulseAudio path the parameters are first checked and
 * converted to byte lengths, then placed in a playback or record request, and only then is the
 * stream opened. Every failure on the way returns as an AudioError before a later step runs.
 * PulseAudio requests start corked, so such a stream stays still until it is played.
 */
#include "pcmlink/stream.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "pcmlink/device.hpp"

namespace pcmlink {

namespace {

constexpr std::uint64_t kLengthLimit = std::numeric_limits<std::uint32_t>::max();

// Sizes are worked out in 64 bits and capped here, so 5000000000 bytes become 4294967295 instead
// of wrapping round to a small length.
std::uint32_t clamped_length(std::uint64_t bytes) { return static_cast<std::uint32_t>(std::min(bytes, kLengthLimit)); }

// The checks both PulseAudio directions make before a request; gives the PulseAudio format and
// the buffer length L in bytes (none for the host's default buffer).
struct PulsePlan {
  PulseSampleSpec spec;
  std::optional<std::uint32_t> length;
  // The size of one frame over all channels. It stays 0 with the host's default buffer, so it may
  // be used only when length is set.
  std::uint32_t frame_bytes = 0;
};
// The parameters are validated before anything is computed from them, then the format, then the
// frame count against the bound for this direction.
std::expected<PulsePlan, AudioError> plan_pulse_stream(const StreamParams& params, SampleFormat format, bool capture) {
  if (auto valid = validate_stream_params(params); !valid) return std::unexpected(valid.error());
  auto pulse_format = pulse_format_of(format);
  if (!pulse_format) {
    return std::unexpected(AudioError::with(ErrorKind::UnsupportedConfig,
                                            fmt::format("Sample format {} is not supported", sample_format_text(format))));
  }
  // A channel count past what a PulseAudio sample specification holds is refused by the server.
  PulsePlan plan{PulseSampleSpec{*pulse_format, static_cast<std::uint8_t>(std::min<std::uint16_t>(params.channels, 255)),
                                 params.sample_rate},
                 std::nullopt};
  if (params.buffer_size.is_fixed()) {
    std::uint32_t frames = params.buffer_size.frames;
    std::uint32_t bound = pulse_frame_bound(sample_size(format), params.channels, capture);
    if (frames > bound) {
      return std::unexpected(AudioError::with(
          ErrorKind::UnsupportedConfig, fmt::format("Buffer size {} is not in the supported range 1..={}", frames, bound)));
    }
    // Widening the first factor keeps the product from overflowing 32 bits. For 480 frames of 2
    // channels with 2-byte samples, length is 1920 and frame_bytes is 4.
    plan.length = clamped_length(std::uint64_t{frames} * params.channels * sample_size(format));
    plan.frame_bytes = clamped_length(std::uint64_t{params.channels} * sample_size(format));
  }
  return plan;
}

}  // namespace

// Gives null when the stream runs on the other backend. The pointer is borrowed: the stream keeps
// ownership, so it must not outlive the stream.
PulseAudioStream* AudioStream::pulse() const {
  auto* held = std::get_if<std::unique_ptr<PulseAudioStream>>(&backend_);
  return held ? held->get() : nullptr;
}

AlsaStream* AudioStream::alsa() const {
  auto* held = std::get_if<std::unique_ptr<AlsaStream>>(&backend_);
  return held ? held->get() : nullptr;
}

// A mismatch is treated as a broken internal rule, not as an error for the caller to handle.
void check_block_format(SampleFormat block, SampleFormat expected) {
  if (block != expected) invariant_failure("host supplied incorrect sample type");
}

std::expected<PlaybackStreamRequest, AudioError> pulse_playback_request(std::uint32_t sink_index,
                                                                        const StreamParams& params,
                                                                        SampleFormat format) {
  auto plan = plan_pulse_stream(params, format, false);
  if (!plan) return std::unexpected(plan.error());
  PlaybackStreamRequest request;
  request.sink_index = sink_index;
  request.sample_spec = plan->spec;
  request.channel_map = default_channel_map(params.channels);
  // The prebuffer is left to the server even when the buffer size is fixed.
  request.prebuffer = kServerDefaultLength;
  request.sync_id = 0;
  request.start_corked = true;
  if (plan->length) {
    // Two buffers are held unless the parameters ask for one. With a length of 1920, the maximum
    // and the target are 3840 and the server asks for at least 1920 at a time. The doubling is
    // done in 64 bits and capped.
    request.max_length = clamped_length(2 * std::uint64_t{*plan->length});
    request.target_length = request.max_length;
    request.min_request = *plan->length;
    if (params.playback_hold == PlaybackHold::OneBuffer) {
      // With the latency adjusted the server keeps about the target length in all, its device's
      // share included: one buffer, topped up a quarter at a time.
      request.target_length = *plan->length;
      // At 480 frames of 4 bytes, a quarter is 120 frames or 480 bytes. Fewer than 4 frames would
      // divide to 0, so at least one whole frame is asked for. The maximum length stays at two
      // buffers.
      request.min_request = std::max<std::uint32_t>(params.buffer_size.frames / 4, 1) * plan->frame_bytes;
    }
    // Set only for a fixed size; with the default buffer the lengths and the latency are left to
    // the server.
    request.adjust_latency = true;
  }
  return request;
}

std::expected<RecordStreamRequest, AudioError> pulse_record_request(std::uint32_t source_index,
                                                                    const StreamParams& params, SampleFormat format) {
  auto plan = plan_pulse_stream(params, format, true);
  if (!plan) return std::unexpected(plan.error());
  RecordStreamRequest request;
  request.source_index = source_index;
  request.sample_spec = plan->spec;
  request.channel_map = default_channel_map(params.channels);
  request.start_corked = true;
  if (plan->length) {
    // One fragment is one host buffer, so 480 frames of 4 bytes are delivered as 1920 bytes. The
    // maximum length is not set here.
    request.fragment_size = *plan->length;
    request.adjust_latency = true;
  }
  return request;
}

namespace {

// The host tag of the device alone decides the path; the PulseAudio path checks the direction
// before anything else.
template <bool Capture, typename Data>
std::expected<AudioStream, AudioError> build_stream(const AudioDevice& device, const StreamParams& params,
                                                    SampleFormat format, Data data, ErrorCallback error) {
  if (auto* alsa = std::get_if<AlsaDevice>(&device.backend)) {
    std::expected<std::unique_ptr<AlsaStream>, AudioError> stream;
    // The choice is made at compile time, because the data callback has the type of one direction
    // and would not fit the other's open function.
    if constexpr (Capture) {
      stream = AlsaStream::open_input(*alsa, params, format, std::move(data), std::move(error));
    } else {
      stream = AlsaStream::open_output(*alsa, params, format, std::move(data), std::move(error));
    }
    if (!stream) return std::unexpected(stream.error());
    return AudioStream(std::move(*stream));
  }
  using PulseDevice = std::conditional_t<Capture, PulseSourceDevice, PulseSinkDevice>;
  auto* pulse = std::get_if<PulseDevice>(&device.backend);
  // A sink asked to capture, or a source asked to play, ends here, before its parameters are
  // looked at.
  if (!pulse) return std::unexpected(unsupported_direction(Capture));
  std::expected<std::unique_ptr<PulseAudioStream>, AudioError> stream;
  if constexpr (Capture) {
    // The request holds all that the server is asked for; the format is passed on as well for the
    // blocks given to the callback.
    auto request = pulse_record_request(pulse->source.index, params, format);
    if (!request) return std::unexpected(request.error());
    stream = PulseAudioStream::open_record(pulse->client, *request, format, std::move(data), std::move(error));
  } else {
    auto request = pulse_playback_request(pulse->sink.index, params, format);
    if (!request) return std::unexpected(request.error());
    stream = PulseAudioStream::open_playback(pulse->client, *request, format, std::move(data), std::move(error));
  }
  if (!stream) return std::unexpected(stream.error());
  return AudioStream(std::move(*stream));
}

}  // namespace

std::expected<AudioStream, AudioError> build_raw_input_stream(const AudioDevice& device, const StreamParams& params,
                                                              SampleFormat format, RawInputCallback data,
                                                              ErrorCallback error) {
  return build_stream<true>(device, params, format, std::move(data), std::move(error));
}

std::expected<AudioStream, AudioError> build_raw_output_stream(const AudioDevice& device, const StreamParams& params,
                                                               SampleFormat format, RawOutputCallback data,
                                                               ErrorCallback error) {
  return build_stream<false>(device, params, format, std::move(data), std::move(error));
}

std::expected<void, AudioError> stream_play(AudioStream& stream) {
  // A stream that is not ALSA's is taken to be PulseAudio's, so a backend added later needs a
  // branch of its own here and in stream_pause.
  if (AlsaStream* alsa = stream.alsa()) return alsa->play();
  return stream.pulse()->play();
}

// Gives no result: an ALSA device that cannot pause refuses, the refusal is dropped, and the
// stream runs on.
void stream_pause(AudioStream& stream) {
  if (AlsaStream* alsa = stream.alsa()) {
    (void)alsa->pause();
    return;
  }
  stream.pulse()->pause();
}

}  // namespace pcmlink
