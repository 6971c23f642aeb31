#pragma once
// A running PulseAudio stream: the server stream with its data path on the reactor thread, and
// the stream's own threads: a timing poller that measures the latency after a block, at most
// every 20 ms and at least every 100 ms, and (for playback) an error watcher that notices a lost connection.
// Errors of a running stream reach only its error callback; releasing the stream stops and joins
// its threads.
#include <expected>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pcmlink/error.hpp"
#include "pcmlink/latch.hpp"
#include "pcmlink/pulse/client.hpp"

namespace pcmlink {

// A playback stream's error callback, shared by its two threads; calls never overlap.
struct SharedErrorCallback {
  std::mutex mutex;
  ErrorCallback callback;
};
void call_error_callback(SharedErrorCallback& shared, AudioError error);

// The timing poller's body: query, store, sleep 20 ms and then until a block or 100 ms in all,
// until stopped or failed.
struct TimingPollerHoldings {
  LatchWaiter waiter;
  std::shared_ptr<StreamWake> wake;
  std::shared_ptr<PulsePlaybackStream> playback;  // one of the two
  std::shared_ptr<PulseRecordStream> record;
  PulseStreamTiming timing;
  PulseSampleSpec sample_spec;
  std::shared_ptr<SharedErrorCallback> shared_error;  // playback
  ErrorCallback error;                                // record
};
void pulse_timing_poller(TimingPollerHoldings holdings);

struct ErrorWatcherHoldings {
  LatchWaiter waiter;
  std::shared_ptr<PulsePlaybackStream> playback;
  std::shared_ptr<StreamWake> wake;
  std::shared_ptr<SharedErrorCallback> shared_error;
};
void pulse_error_watcher(ErrorWatcherHoldings holdings);

class PulseAudioStream {
 public:
  enum class Direction { Playback, Record };

  // Creates the server stream (corked) and starts the stream's threads. The data callback gets
  // blocks in `format`, which must be the library format of the request's PulseAudio format.
  static std::expected<std::unique_ptr<PulseAudioStream>, AudioError> open_playback(
      const PulseClient& client, const PlaybackStreamRequest& request, SampleFormat format,
      RawOutputCallback data_callback, ErrorCallback error_callback);
  static std::expected<std::unique_ptr<PulseAudioStream>, AudioError> open_record(
      const PulseClient& client, const RecordStreamRequest& request, SampleFormat format,
      RawInputCallback data_callback, ErrorCallback error_callback);

  ~PulseAudioStream();
  PulseAudioStream(const PulseAudioStream&) = delete;
  PulseAudioStream& operator=(const PulseAudioStream&) = delete;

  // Uncorks; a record stream also waits for its first data.
  std::expected<void, AudioError> play();
  // Corks again; the outcome is not reported.
  void pause();

  Direction direction() const { return direction_; }
  const std::shared_ptr<PulsePlaybackStream>& playback_handle() const { return playback_; }
  const std::shared_ptr<PulseRecordStream>& record_handle() const { return record_; }

 private:
  PulseAudioStream() = default;
  std::expected<void, AudioError> start_thread(std::function<void(LatchWaiter)> body);

  Direction direction_ = Direction::Playback;
  std::shared_ptr<PulsePlaybackStream> playback_;
  std::shared_ptr<PulseRecordStream> record_;
  std::shared_ptr<StreamWake> wake_ = std::make_shared<StreamWake>();
  std::vector<std::thread> threads_;
  Latch latch_;
};

}  // namespace pcmlink
