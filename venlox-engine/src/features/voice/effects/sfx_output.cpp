#include "venlox/engine/voice/effects/sfx_output.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>
#include <limits>
#include <system_error>
#include <thread>
#include <type_traits>

#include "pcmlink/device.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/engine/voice/capture/mic_intake.hpp"
#include "venlox/engine/voice/devices/voice_streams.hpp"

namespace venlox::engine::voice {

namespace {

using pcmlink::SampleFormat;

// The device's native format: any of i8 to f64, never DSD.
bool sfx_format_supported(SampleFormat format) {
  return static_cast<int>(format) <= static_cast<int>(SampleFormat::F64);
}

template <typename T>
T sample_from_float(float x) {
  const double v = std::isnan(x) ? 0.0 : std::clamp(static_cast<double>(x), -1.0, 1.0);
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(v);
  } else if constexpr (std::is_same_v<T, pcmlink::Int24Sample>) {
    return pcmlink::Int24Sample{static_cast<std::int32_t>(std::lround(v * 8388607.0))};
  } else if constexpr (std::is_same_v<T, pcmlink::UInt24Sample>) {
    return pcmlink::UInt24Sample{static_cast<std::uint32_t>(std::lround((v + 1.0) * 8388607.5))};
  } else if constexpr (std::is_signed_v<T>) {
    // Rounded in long double, whose 64-bit mantissa keeps the top bits of the 64-bit formats.
    return static_cast<T>(std::roundl(static_cast<long double>(v) * std::numeric_limits<T>::max()));
  } else {
    const long double half = static_cast<long double>(std::numeric_limits<T>::max()) / 2.0L;
    return static_cast<T>(std::roundl((static_cast<long double>(v) + 1.0L) * half));
  }
}

template <typename T>
void write_typed(std::span<const float> mixed, pcmlink::SampleBlock& block) {
  auto* out = reinterpret_cast<T*>(block.data);
  const std::size_t n = std::min(mixed.size(), block.len);
  for (std::size_t i = 0; i < n; ++i) out[i] = sample_from_float<T>(mixed[i]);
}

// What the stream's data callback keeps between blocks; only the stream's thread touches it.
struct SfxFeed {
  std::shared_ptr<SfxMixer> mixer;
  std::vector<float> scratch;
};

pcmlink::RawOutputCallback sfx_data_callback(std::shared_ptr<SfxMixer> mixer) {
  auto feed = std::make_shared<SfxFeed>();
  feed->mixer = std::move(mixer);
  return [feed](pcmlink::SampleBlock& block, const pcmlink::OutputCallbackInfo&) {
    if (feed->scratch.size() < block.len) feed->scratch.resize(block.len);
    std::span<float> mixed(feed->scratch.data(), block.len);
    feed->mixer->mix(mixed);
    write_output_samples(mixed, block);
  };
}

// Marks the output lost and forgets it when the slot still holds it. The slot is only tried:
// an opening in progress holds it for as long as a device takes (and then it holds no output),
// and the stream's own thread must not wait for that; an output left in a busy slot is
// replaced by the next sound, which finds it marked.
void forget_lost_output(SfxOutputSlot* slot, const std::weak_ptr<SfxMixer>& weak_mixer, const pcmlink::AudioError& error) {
  auto mixer = weak_mixer.lock();
  if (!mixer || !mixer->mark_lost()) return;
  core::diag_logf("[sfx] output lost ({}); reopening on the next sound", pcmlink::audio_error_text(error));
  std::optional<SfxOutputContents> taken;
  {
    std::unique_lock lock(slot->mutex, std::try_to_lock);
    if (lock.owns_lock() && slot->contents && slot->contents->output == mixer) taken.swap(slot->contents);
  }
  // Released here, unlocked: the output thread then closes the dead stream.
}

// The stream is closed by its output thread, which the slot joins before it goes: the slot
// outlives every call of this callback.
pcmlink::ErrorCallback sfx_error_callback(SfxOutputSlot* slot, std::weak_ptr<SfxMixer> mixer) {
  return [slot, mixer = std::move(mixer)](pcmlink::AudioError error) {
    std::fputs(fmt::format("audio stream error: {}\n", pcmlink::audio_error_text(error)).c_str(), stderr);
    if (is_lost_output_error(error)) forget_lost_output(slot, mixer, error);
  };
}

struct OpenedSfxStream {
  pcmlink::AudioStream stream;
  std::shared_ptr<SfxMixer> mixer;
};

std::expected<OpenedSfxStream, core::CoreError> open_sfx_stream(const pcmlink::AudioDevice& device,
                                                                SfxOutputSlot* slot) {
  auto config = pcmlink::device_default_output_config(device);
  if (!config) return std::unexpected(core::CoreError::message("output config: " + pcmlink::audio_error_text(config.error())));
  if (!sfx_format_supported(config->sample_format)) {
    return std::unexpected(core::CoreError::message(
        fmt::format("unsupported sample format: {}", pcmlink::sample_format_text(config->sample_format))));
  }
  auto mixer = std::make_shared<SfxMixer>(SoundShape{config->sample_rate, config->channels});
  StreamBuild build = [&](const pcmlink::BufferSizeRequest& request) {
    pcmlink::StreamParams params{request, config->sample_rate, config->channels};
    return pcmlink::build_raw_output_stream(device, params, config->sample_format, sfx_data_callback(mixer),
                                            sfx_error_callback(slot, mixer));
  };
  // A fixed buffer of 20 ms keeps an effect close to the moment it is asked for.
  auto built = build_with_buffer_attempts("sfx", BufferAttempts{pcmlink::BufferSizeRequest::fixed(config->sample_rate / 50)},
                                          build);
  if (!built) return std::unexpected(std::move(built.error()));
  if (auto played = pcmlink::stream_play(built->stream); !played) {
    return std::unexpected(core::CoreError::message("sfx stream play: " + pcmlink::audio_error_text(played.error())));
  }
  return OpenedSfxStream{std::move(built->stream), std::move(mixer)};
}

// The body of "venlox-audio": opens, reports, then keeps the stream until the link goes.
void sfx_output_thread(std::shared_ptr<VoiceAudio> audio, SfxOutputSlot* slot,
                       std::promise<std::shared_ptr<SfxMixer>> report, std::shared_ptr<KeepAliveLink> link) {
  ::pthread_setname_np(::pthread_self(), "venlox-audio");
  auto opened = open_with_default_fallback(*audio, std::nullopt, kDirectionOutput,
                                           [&](const pcmlink::AudioDevice& device) { return open_sfx_stream(device, slot); });
  if (!opened) {
    core::diag_logf("[sfx] opening the default output failed: {}", opened.error().display());
    report.set_value(nullptr);
    return;
  }
  report.set_value(opened->opened.mixer);
  link->wait();
  release_stream_task(std::move(opened->opened.stream));
}

}  // namespace

void KeepAliveLink::wait() {
  std::unique_lock lock(mutex);
  released_signal.wait(lock, [&] { return released; });
}

KeepAliveSender& KeepAliveSender::operator=(KeepAliveSender&& other) noexcept {
  if (this != &other) {
    release();
    link_ = std::move(other.link_);
  }
  return *this;
}

void KeepAliveSender::release() {
  if (!link_) return;
  {
    std::lock_guard guard(link_->mutex);
    link_->released = true;
  }
  link_->released_signal.notify_all();
  link_.reset();
}

SfxOutputSlot::~SfxOutputSlot() {
  // The released link lets the output thread close its stream and end; the joins follow.
  clear_sfx_output_slot(std::exchange(contents, std::nullopt));
  threads.join_all();
}

SfxOutputGuard lock_sfx_output_slot(SfxOutputSlot& slot) {
  return SfxOutputGuard{std::unique_lock(slot.mutex), slot.contents};
}

void clear_sfx_output_slot(std::optional<SfxOutputContents> taken) { taken.reset(); }

std::shared_ptr<SfxMixer> sfx_output(const std::shared_ptr<SfxOutputSlot>& slot,
                                     const std::shared_ptr<VoiceAudio>& audio) {
  auto guard = lock_sfx_output_slot(*slot);
  if (guard.contents && !guard.contents->output->lost()) return guard.contents->output;
  // A lost output still kept goes now; its thread closes the dead stream.
  clear_sfx_output_slot(std::exchange(guard.contents, std::nullopt));
  std::promise<std::shared_ptr<SfxMixer>> report;
  auto answer = report.get_future();
  auto link = std::make_shared<KeepAliveLink>();
  KeepAliveSender sender(link);
  // The promise rides in a shared record: the thread's body must be copyable.
  auto reporting = std::make_shared<std::promise<std::shared_ptr<SfxMixer>>>(std::move(report));
  auto started = slot->threads.start([audio, raw = slot.get(), reporting, link] {
    sfx_output_thread(audio, raw, std::move(*reporting), link);
  });
  if (!started) {
    core::diag_logf("[sfx] failed to spawn audio thread: {}", started.error());
    return nullptr;
  }
  slot->output_threads_started.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<SfxMixer> output;
  try {
    output = answer.get();
  } catch (const std::future_error&) {
    // The thread ended without an answer: nothing was opened.
  }
  if (!output) return nullptr;
  guard.contents.emplace(SfxOutputContents{std::move(sender), output});
  return output;
}

bool is_lost_output_error(const pcmlink::AudioError& error) {
  using pcmlink::ErrorKind;
  return error.kind == ErrorKind::DeviceNotAvailable || error.kind == ErrorKind::HostUnavailable ||
         error.kind == ErrorKind::StreamInvalidated;
}

void write_output_samples(std::span<const float> mixed, pcmlink::SampleBlock& block) {
  switch (block.format) {
    case SampleFormat::I8: write_typed<std::int8_t>(mixed, block); break;
    case SampleFormat::I16: write_typed<std::int16_t>(mixed, block); break;
    case SampleFormat::I24: write_typed<pcmlink::Int24Sample>(mixed, block); break;
    case SampleFormat::I32: write_typed<std::int32_t>(mixed, block); break;
    case SampleFormat::I64: write_typed<std::int64_t>(mixed, block); break;
    case SampleFormat::U8: write_typed<std::uint8_t>(mixed, block); break;
    case SampleFormat::U16: write_typed<std::uint16_t>(mixed, block); break;
    case SampleFormat::U24: write_typed<pcmlink::UInt24Sample>(mixed, block); break;
    case SampleFormat::U32: write_typed<std::uint32_t>(mixed, block); break;
    case SampleFormat::U64: write_typed<std::uint64_t>(mixed, block); break;
    case SampleFormat::F32: write_typed<float>(mixed, block); break;
    case SampleFormat::F64: write_typed<double>(mixed, block); break;
    default: break;  // DSD blocks are never built for this output
  }
}

}  // namespace venlox::engine::voice
