/*
 * Runs the microphone's worker thread. It reads device-rate samples from a ring in 10 ms chunks,
 * brings each to the call rate, denoises and processes it, measures level and speech, and pushes
 * the frame to the audio source. The pipeline belongs to the thread alone, while the mute flag,
 * denoiser, stop flag and totals are shared through atomics or a mutex. spawn_mic_dsp_thread
 * starts the worker and returns a handle, whose stop raises the flag, wakes the worker and joins
 * it.
 */
#include "venlox/engine/voice/capture/mic_dsp.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "venlox/core/diag.hpp"

namespace venlox::engine::voice {

namespace {

using Clock = std::chrono::steady_clock;

// The intake side may skip a wake, so the worker also looks at the ring after this wait.
constexpr auto kMicPark = std::chrono::milliseconds(20);
// One loud frame, such as a click, is not enough to count as speech.
constexpr std::uint32_t kSpeechAttackFrames = 2;
// 120 ms of speech credit after the last loud frame.
constexpr std::uint32_t kSpeechHangoverFrames = 12;

void send_event(const MicDspConfig& config, VoiceEvent event) {
  if (config.event_sink) (void)(*config.event_sink)(std::move(event));
}

// Counts one lost frame; the first of the thread's losses, whatever its cause, is logged.
template <typename... Args>
void count_capture_error(MicDspTotals& totals, fmt::format_string<Args...> line, Args&&... args) {
  // fetch_add returns the old value, so only the call that finds zero writes a line. Later losses
  // show up in the periodic totals.
  if (totals.capture_errors.fetch_add(1, std::memory_order_relaxed) == 0) {
    core::diag_logf(line, std::forward<Args>(args)...);
  }
}

int frame_peak(std::span<const std::int16_t> frame) {
  int peak = 0;
  // Measured as int because -32768 has the magnitude 32768, which int16_t cannot hold.
  for (std::int16_t sample : frame) peak = std::max(peak, std::abs(static_cast<int>(sample)));
  return peak;
}

void send_frame(const MicDspConfig& config, MicDspTotals& totals, std::span<const std::int16_t, kCallFrame> frame) {
  if (!config.audio_source) {
    count_capture_error(totals, "[voice] capture_frame error: {}", "no audio source");
    return;
  }
  // The frame gets one attempt. A pending push counts as a loss, because waiting here would hold
  // up the chunks behind it.
  FramePush pushed = config.audio_source->push_frame(frame);
  if (std::holds_alternative<FrameSent>(pushed)) {
    totals.frames_sent.fetch_add(1, std::memory_order_relaxed);
  } else if (std::holds_alternative<FramePending>(pushed)) {
    count_capture_error(totals, "[voice] capture_frame unexpectedly pending; frame dropped");
  } else {
    count_capture_error(totals, "[voice] capture_frame error: {}", std::get<FrameFailed>(pushed).error);
  }
}

// More than 100 ms waiting: the oldest go, down to 20 ms.
void trim_backlog(MicDspConfig& config, MicDspPipeline& pipeline, MicDspTotals& totals) {
  const std::size_t waiting = config.ring.available();
  // At 48000 Hz nothing happens up to 4800 waiting samples. With 5000 waiting, 5000 - 960 = 4040
  // are discarded and 960 stay. The gap between limit and target keeps a slightly late worker from
  // trimming on each pass.
  if (waiting <= config.device_rate / 10) return;
  std::size_t discard = waiting - config.device_rate / 50;
  totals.trimmed.fetch_add(discard, std::memory_order_relaxed);
  while (discard > 0) {
    // Reading is how samples are discarded. The chunk buffer can take them because the loop
    // refills it before processing.
    std::span<std::int16_t> piece(pipeline.chunk.data(), std::min(discard, pipeline.chunk.size()));
    const std::size_t read = config.ring.read(piece);
    if (read == 0) break;
    discard -= read;
  }
}

void report_totals(const MicDspConfig& config, const MicDspTotals& totals) {
  // These are running totals since the start, not figures for the last period, so after one loss a
  // line appears each period.
  const std::uint64_t dropped = config.ring.wake_slot().dropped.load(std::memory_order_relaxed);
  const std::uint64_t trimmed = totals.trimmed.load(std::memory_order_relaxed);
  const std::uint64_t errors = totals.capture_errors.load(std::memory_order_relaxed);
  if (dropped == 0 && trimmed == 0 && errors == 0) return;
  core::diag_logf("[voice] mic ring: {} samples dropped at the device, {} trimmed as backlog, {} capture errors",
                  dropped, trimmed, errors);
}

void end_of_thread(const MicDspConfig& config, const MicDspPipeline& pipeline) {
  remove_band_levels(*config.band_levels, config.identity);
  // Both ways out of the loop come through here, so a SpeakingStarted already sent is matched by a
  // stop.
  if (pipeline.speaking) send_event(config, SpeakingStopped{config.identity});
  core::diag_log("[voice] mic DSP thread down");
}

}  // namespace

MicDspPipeline::MicDspPipeline(std::uint32_t device_rate)
    : resampler(resampler_new(device_rate, kCallRate)),
      chunk(resampler.input_block, 0),
      meter(new_band_meter(kVoiceBandCentres, kVoiceBandRate)) {
  scratch.reserve(kCallFrame);
}

void process_mic_chunk(MicDspPipeline& pipeline, const MicDspConfig& config, MicDspTotals& totals,
                       std::span<const std::int16_t> chunk) {
  auto resampled = resampler_process(pipeline.resampler, chunk);
  auto& frame = pipeline.frame;
  const std::size_t copied = std::min(resampled.size(), frame.size());
  std::copy_n(resampled.begin(), copied, frame.begin());
  std::fill(frame.begin() + static_cast<std::ptrdiff_t>(copied), frame.end(), 0);

  {
    // Held while one frame is denoised, so other users of this mutex wait that long. An empty
    // denoiser just skips the step.
    std::lock_guard guard(config.denoiser->mutex);
    if (config.denoiser->denoiser) denoise_frame(*config.denoiser->denoiser, frame);
  }
  if (config.processor) {
    auto processed = apm_process_capture_i16(*config.processor, frame, pipeline.scratch);
    if (!processed) {
      count_capture_error(totals, "[voice] APM capture error (frame dropped): {}", apm_error_text(processed.error()));
      // Leaves early, so the meter, the speech counters and the speaking state stay as the
      // previous frame left them.
      return;
    }
  }
  // Taken after denoising and processing, so removed noise does not count as speech, and before
  // muting clears the frame.
  const int peak = frame_peak(frame);
  const bool muted = config.muted->load(std::memory_order_relaxed);

  // Measured before muting: the local meter keeps moving while the user is muted.
  band_meter_process(pipeline.meter, frame);
  auto bands = publish_band_levels(*config.band_levels, config.identity, band_meter_levels(pipeline.meter), Clock::now());
  if (bands) send_event(config, std::move(*bands));

  if (peak > kLoudPeak) {
    // The second loud frame in a row sets the credit to 12 and speech begins. Each quiet frame
    // then takes one away, so speech ends on the twelfth. A lone loud frame in between neither
    // renews the credit nor uses it up.
    if (++pipeline.loud_run >= kSpeechAttackFrames) pipeline.hangover = kSpeechHangoverFrames;
  } else {
    pipeline.loud_run = 0;
    if (pipeline.hangover > 0) --pipeline.hangover;
  }

  bool speaking = false;
  if (muted) {
    // Sent once, since speaking is false from the next frame on. The speech credit keeps running
    // while muted, so unmuting in mid-sentence reports speech at once.
    if (pipeline.speaking) send_event(config, SpeakingStopped{config.identity});
    // Muted frames are still sent, as silence, so the source keeps receiving frames at the same
    // pace.
    frame.fill(0);
  } else {
    speaking = pipeline.hangover > 0;
    if (speaking && !pipeline.speaking) send_event(config, SpeakingStarted{config.identity});
    if (!speaking && pipeline.speaking) send_event(config, SpeakingStopped{config.identity});
  }
  send_frame(config, totals, frame);
  // Updated last, because the comparisons above need the previous frame's state.
  pipeline.speaking = speaking;
}

void mic_dsp_loop(MicDspConfig config, std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<RingParker> parker,
                  std::shared_ptr<MicDspTotals> totals) {
  MicDspPipeline pipeline(config.device_rate);
  const std::size_t chunk = pipeline.chunk.size();
  core::diag_logf("[voice] mic DSP thread up: {} Hz → {} Hz", config.device_rate, kCallRate);
  if (stop->load()) {
    end_of_thread(config, pipeline);
    return;
  }
  auto stats_since = Clock::now();
  while (true) {
    trim_backlog(config, pipeline, *totals);
    // A device rate below 100 Hz gives an empty chunk, and without the first test this loop would
    // spin forever. The stop flag is checked per chunk so a backlog cannot delay shutdown.
    while (chunk > 0 && config.ring.available() >= chunk && !stop->load()) {
      // The ring hands the chunk over in order, across its wrap, and frees its room at once.
      const std::size_t read = config.ring.read(pipeline.chunk);
      if (read < chunk) break;
      process_mic_chunk(pipeline, config, *totals, pipeline.chunk);
    }
    if (std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - stats_since) >= config.stats_period) {
      stats_since = Clock::now();
      report_totals(config, *totals);
    }
    parker->park_for(kMicPark);
    // Checked right after the park, so a wake from stop ends the thread without another pass. Less
    // than a chunk may remain in the ring.
    if (stop->load()) break;
  }
  end_of_thread(config, pipeline);
}

AudioWorkerHandle::AudioWorkerHandle(std::string name, std::thread thread, std::shared_ptr<std::atomic<bool>> stop,
                                     std::shared_ptr<RingParker> parker, std::shared_ptr<const MicDspTotals> totals)
    : name_(std::move(name)),
      thread_(std::move(thread)),
      stop_(std::move(stop)),
      parker_(std::move(parker)),
      totals_(std::move(totals)) {}

AudioWorkerHandle& AudioWorkerHandle::operator=(AudioWorkerHandle&& other) noexcept {
  if (this != &other) {
    // The current worker must be joined first: assigning over a joinable std::thread terminates
    // the program.
    stop();
    name_ = std::move(other.name_);
    thread_ = std::move(other.thread_);
    stop_ = std::move(other.stop_);
    parker_ = std::move(other.parker_);
    totals_ = std::move(other.totals_);
  }
  return *this;
}

AudioWorkerHandle::~AudioWorkerHandle() { stop(); }

void AudioWorkerHandle::stop() {
  if (stop_) {
    // The flag goes up before the wake; the other way round, the worker could wake, see no stop
    // and park again.
    stop_->store(true);
    parker_->unpark();
  }
  // Blocks until the worker has left its loop, so it must not be called on the worker itself. The
  // resets below make a second call harmless, and totals_ stays available.
  if (thread_.joinable()) thread_.join();
  stop_.reset();
  parker_.reset();
}

std::expected<AudioWorkerHandle, core::CoreError> spawn_mic_dsp_thread(MicDspConfig config) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto parker = std::make_shared<RingParker>();
  auto totals = std::make_shared<MicDspTotals>();
  // The wake slot and the name are taken now because config is moved into the thread below.
  auto wake = config.ring.shared_wake_slot();
  std::string name = config.identity;
  std::thread thread;
  try {
    thread = std::thread([config = std::move(config), stop, parker, totals]() mutable {
      ::pthread_setname_np(::pthread_self(), "venlox-mic-dsp");
      mic_dsp_loop(std::move(config), std::move(stop), std::move(parker), std::move(totals));
    });
  } catch (const std::system_error& refused) {
    return std::unexpected(core::CoreError::message(fmt::format("spawn mic DSP thread: {}", refused.what())));
  }
  // Registered only once the thread exists, so a failed start leaves no reader behind. Until then
  // the worker gets by on its timed park.
  wake->register_reader(parker);
  return AudioWorkerHandle(std::move(name), std::move(thread), std::move(stop), std::move(parker), std::move(totals));
}

}  // namespace venlox::engine::voice
