/*
 * Brings shared computer sound into a call: 16-bit PCM of varying rate and channel count becomes
 * fixed-size mono blocks for a delivery callback. A format announcement publishes the track and
 * sets up the resampler and, if it can be built, an echo canceller. Captured frames then pass
 * through downmix, rate conversion, block cutting and echo cancellation, with leftovers kept in
 * the resampler between calls. Stopping undoes the setup, after which a new announcement can
 * publish again. The track handles live in the share slot under its async lock; the playback
 * side's processing context has its own mutex.
 */
#include "venlox/engine/screenshare/shared_audio.hpp"

#include <algorithm>
#include <cmath>

#include "venlox/core/diag.hpp"
#include "venlox/engine/screenshare/share_state.hpp"
#include "venlox/engine/voice/capture/voice_apm.hpp"
#include "venlox/engine/voice/playback/voice_playback.hpp"

namespace venlox::engine::screenshare {

namespace asio = boost::asio;

namespace {

constexpr const char* kSharedAudioTag = "[screenshare/audio]";
constexpr float kFromI16 = 1.0f / 32768.0f;

// Clamps before the cast, since converting an out-of-range double to an integer is undefined. The
// fraction is cut toward zero: 0.5 gives 16383.5 and so 16383.
std::int16_t to_i16(double value) {
  const double scaled = std::clamp(value * 32767.0, -32768.0, 32767.0);
  return static_cast<std::int16_t>(std::trunc(scaled));
}

}  // namespace

// Samples not yet converted are dropped on a change, because they and `position` are measured at
// the old rate. `converted` stays: it already holds output-rate samples.
bool follow_source_rate(SharedAudioResampler& resampler, std::uint32_t rate) {
  if (resampler.rate == rate) return false;
  resampler.rate = rate;
  resampler.floats.clear();
  resampler.position = 0.0;
  return true;
}

// Averages each group of interleaved samples, so the mix cannot exceed full scale: stereo 1000 and
// 3000 become 2000 / 32768. Zero channels count as one, and an incomplete last group is ignored.
void downmix_append(SharedAudioResampler& resampler, std::span<const std::int16_t> samples, std::uint32_t channels) {
  const std::size_t group = channels == 0 ? 1 : channels;
  const std::size_t groups = samples.size() / group;
  resampler.floats.reserve(resampler.floats.size() + groups);
  for (std::size_t g = 0; g < groups; ++g) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < group; ++c) sum += samples[g * group + c];
    resampler.floats.push_back(sum / static_cast<float>(group) * kFromI16);
  }
}

// Linear interpolation that continues across calls through `floats` and `position`. At half the
// output rate the step is 0.5: samples a, b, c give a, the middle of a and b, b, and the middle of
// b and c; c then waits for its successor. The rate must not be 0, or the step would be 0 and the
// loop endless; shared_audio_frame returns before that.
void convert_to_output_rate(SharedAudioResampler& r) {
  if (r.rate == kSharedAudioRate) {
    for (float f : r.floats) r.converted.push_back(to_i16(f));
    r.floats.clear();
    return;
  }
  const double step = static_cast<double>(r.rate) / kSharedAudioRate;
  // The strict comparison keeps `i + 1` inside the buffer.
  while (static_cast<double>(r.floats.size()) > r.position + 1.0) {
    const auto i = static_cast<std::size_t>(r.position);
    const double a = r.floats[i];
    const double b = r.floats[i + 1];
    r.converted.push_back(to_i16(a + (b - a) * (r.position - static_cast<double>(i))));
    r.position += step;
  }
  // With a step above 1 the position can pass the end: two samples at step 4 leave it at 4. Only
  // two can be erased, and the remaining 2 is skipped in the next input.
  const std::size_t whole = std::min(static_cast<std::size_t>(r.position), r.floats.size());
  r.floats.erase(r.floats.begin(), r.floats.begin() + static_cast<std::ptrdiff_t>(whole));
  r.position -= static_cast<double>(whole);
}

// Fewer samples than a whole block stay in `converted` for the next call.
std::vector<SharedAudioFrame> cut_frames(SharedAudioResampler& r) {
  std::vector<SharedAudioFrame> frames;
  std::size_t taken = 0;
  while (r.converted.size() - taken >= kSharedAudioFrame) {
    SharedAudioFrame& frame = frames.emplace_back();
    std::copy_n(r.converted.begin() + static_cast<std::ptrdiff_t>(taken), kSharedAudioFrame, frame.begin());
    taken += kSharedAudioFrame;
  }
  r.converted.erase(r.converted.begin(), r.converted.begin() + static_cast<std::ptrdiff_t>(taken));
  return frames;
}

voice::ApmConfig shared_audio_apm_config() {
  return voice::ApmConfig{.mic_boost_db = 0,
                          .agc_enabled = false,
                          .agc_target_dbfs = 6,
                          .ns_level = voice::NsLevel::Off,
                          .aec_enabled = true,
                          .click_suppression = false};
}

// shared_audio_stop calls this with the share slot locked, so the order is slot first, then this
// mutex.
void clear_shared_audio_ref(core::AppState& state) {
  auto playback = voice::voice_playback(state.process());
  std::lock_guard guard(playback->processing_context->mutex);
  playback->processing_context->context.reset();
}

// `audio` is held by reference across suspensions, so it must outlive the coroutine. A repeated
// announcement only adopts the new rate.
asio::awaitable<void> screenshare_audio_publish(std::shared_ptr<core::AppState> state, SharedAudio& audio,
                                                std::weak_ptr<livekit::Room> weak_room, capture::AudioFormat format) {
  core::diag_logf("{} helper announced {} Hz x{}", kSharedAudioTag, format.sample_rate, format.channels);
  if (audio.published) {
    if (audio.resampler) follow_source_rate(*audio.resampler, format.sample_rate);
    co_return;
  }
  auto room = weak_room.lock();
  auto source = livekit::LocalAudioSource::create();
  // Starts as an error so that an ended call takes the same path as a failed publish.
  std::expected<livekit::LocalTrackPublication, livekit::LivekitError> published =
      std::unexpected(livekit::LivekitError{.kind = livekit::LivekitError::Kind::closed, .text = "the call has ended"});
  if (room) {
    auto publishing = room->publish_audio(
        source, livekit::PublishOptions{.name = "screenshare-audio", .source = livekit::TrackSource::screen_share_audio});
    published = co_await std::move(publishing);
  }
  if (!published) {
    core::diag_logf("{} publish error: {}", kSharedAudioTag, published.error().text);
    auto emitting = emit_share_event(
        state, LocalAudioUnavailable{"Could not publish the shared audio to the call. Sharing without sound."});
    co_await std::move(emitting);
    co_return;
  }
  core::diag_logf("{} shared-audio track published @ 48 kHz mono", kSharedAudioTag);
  {
    // shared_audio_stop takes these handles back to unpublish. The block releases the lock before
    // the event is emitted.
    auto slot = screen_share_slot(*state);
    auto guard = co_await slot->lock.lock();
    slot->state.shared_audio_source = source;
    slot->state.shared_audio_publication = *published;
  }
  auto emitting = emit_share_event(state, LocalAudioStarted{});
  co_await std::move(emitting);
  audio.resampler = SharedAudioResampler{.rate = format.sample_rate};

  audio.echo_canceller.reset();
  auto built = voice::build_voice_apm(shared_audio_apm_config());
  // Not fatal: `echo_canceller` stays empty and blocks are delivered without that step.
  if (!built) {
    core::diag_logf("{} self-echo canceller unavailable: {}", kSharedAudioTag, built.error());
  } else {
    auto playback = voice::voice_playback(state->process());
    {
      // Echo cancellation needs the played sound as its reference, so the playback context gets
      // the same processor that later handles the captured blocks.
      std::lock_guard guard(playback->processing_context->mutex);
      playback->processing_context->context = voice::ProcessingContext{built->processor};
    }
    core::diag_logf("{} self-echo cancellation armed @ 48 kHz (AEC only)", kSharedAudioTag);
    audio.echo_canceller = built->processor;
  }
  // Set last, so frames arriving during the awaits above are dropped.
  audio.published = true;
  audio.source = std::move(source);
}

// Returns the number of blocks cut, including those `deliver` refused; 0 also when the input did
// not fill a block.
std::size_t shared_audio_frame(SharedAudio& audio, const capture::AudioFrame& frame,
                               const std::function<bool(std::span<const std::int16_t>)>& deliver) {
  if (audio.resampler && audio.resampler->rate != frame.sample_rate) {
    const std::uint32_t old = audio.resampler->rate;
    follow_source_rate(*audio.resampler, frame.sample_rate);
    core::diag_logf("{} source rate changed {} -> {} Hz", kSharedAudioTag, old, frame.sample_rate);
  }
  if (!audio.published || !audio.resampler || frame.sample_rate == 0) return 0;
  downmix_append(*audio.resampler, frame.pcm, frame.channels);
  convert_to_output_rate(*audio.resampler);
  auto frames = cut_frames(*audio.resampler);
  std::vector<float> scratch;
  for (SharedAudioFrame& block : frames) {
    if (audio.echo_canceller) {
      // After an error the block is still delivered.
      auto processed = voice::apm_process_capture_i16(*audio.echo_canceller, block, scratch);
      if (!processed) core::diag_logf("{} self-echo capture error: {}", kSharedAudioTag, voice::apm_error_text(processed.error()));
    }
    if (!deliver(block)) core::diag_logf("{} capture_frame error: the source refused the frame", kSharedAudioTag);
  }
  return frames.size();
}

asio::awaitable<void> shared_audio_stop(std::shared_ptr<core::AppState> state, SharedAudio& audio,
                                        std::weak_ptr<livekit::Room> weak_room, std::string reason) {
  core::diag_logf("{} stopped mid-share: {}", kSharedAudioTag, reason);
  // Cleared before the first await: `published` is still true while this waits, and the empty
  // resampler is what turns frames away.
  audio.resampler.reset();
  audio.echo_canceller.reset();
  std::shared_ptr<livekit::LocalAudioSource> source;
  std::optional<livekit::LocalTrackPublication> publication;
  {
    auto slot = screen_share_slot(*state);
    auto guard = co_await slot->lock.lock();
    clear_shared_audio_ref(*state);
    source = std::move(slot->state.shared_audio_source);
    // A moved-from optional would still hold a value; the exchange leaves the slot empty, so a
    // second stop finds nothing to unpublish.
    publication = std::exchange(slot->state.shared_audio_publication, std::nullopt);
  }
  if (source && publication) {
    if (auto room = weak_room.lock()) {
      auto unpublishing = room->unpublish(publication->sid);
      auto done = co_await std::move(unpublishing);
      if (!done) core::diag_logf("{} unpublish error: {}", kSharedAudioTag, done.error().text);
    }
    core::diag_logf("{} shared-audio track unpublished", kSharedAudioTag);
  }
  // Lets the next announcement publish a new track.
  audio.published = false;
  audio.source.reset();
  auto emitting = emit_share_event(state, LocalAudioUnavailable{std::move(reason)});
  co_await std::move(emitting);
}

}  // namespace venlox::engine::screenshare
