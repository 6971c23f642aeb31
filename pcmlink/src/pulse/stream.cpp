#include "pcmlink/pulse/stream.hpp"

#include <thread>

namespace pcmlink {

namespace {

// How long the timing poller sleeps when no block wakes it.
constexpr std::chrono::milliseconds kTimingPeriod{100};
// The least time between two measurements. A server may hand a stream its data in pieces of a
// fraction of a millisecond (a sink asked for its lowest latency does), and a round trip to the
// server for each piece cost more than the data path itself; the instants only need the
// latency to within a few milliseconds, and the measurement's age is accounted for.
constexpr std::chrono::milliseconds kLeastTimingGap{20};

std::uint64_t micros_since(std::chrono::steady_clock::time_point origin) {
  auto elapsed = std::chrono::steady_clock::now() - origin;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

// The part of a handler state both directions share.
template <typename Handler, typename Callback>
std::unique_ptr<Handler> handler_for(Callback callback, const PulseStreamTiming& timing,
                                     std::shared_ptr<StreamWake> wake, std::uint8_t pulse_format, SampleFormat format) {
  auto handler = std::make_unique<Handler>();
  handler->callback = std::move(callback);
  handler->timing = timing;
  handler->wake = std::move(wake);
  handler->pulse_format = pulse_format;
  handler->format = format;
  return handler;
}

}  // namespace

void call_error_callback(SharedErrorCallback& shared, AudioError error) {
  std::lock_guard lock(shared.mutex);
  if (shared.callback) shared.callback(std::move(error));
}

void pulse_timing_poller(TimingPollerHoldings holdings) {
  holdings.waiter.wait();
  if (holdings.wake->stop.load()) return;
  for (;;) {
    auto reply = holdings.playback ? query_playback_latency(*holdings.playback) : query_record_latency(*holdings.record);
    if (!reply) {
      // A query cut short by the stream's own release is no failure of the stream: a query
      // issued just after the release stopped the server stream is answered "No such entity",
      // which would otherwise reach the error callback of a stream being dropped.
      if (holdings.wake->stop.load()) return;
      AudioError error = pulse_error(reply.error());
      if (holdings.shared_error) {
        call_error_callback(*holdings.shared_error, std::move(error));
      } else if (holdings.error) {
        holdings.error(std::move(error));
      }
      return;
    }
    holdings.timing.measured_at_us->store(micros_since(holdings.timing.time_origin), std::memory_order_relaxed);
    std::uint64_t device_latency = holdings.playback ? reply->sink_latency_us : reply->source_latency_us;
    store_latency(*holdings.timing.latency_us, holdings.sample_spec, device_latency, reply->write_index,
                  reply->read_index);
    // Not waiting on the wake here: the blocks of the gap then cost their callback nothing.
    std::this_thread::sleep_for(kLeastTimingGap);
    if (holdings.wake->stop.load()) return;
    holdings.wake->wait_event(kTimingPeriod - kLeastTimingGap);
    if (holdings.wake->stop.load()) return;
  }
}

void pulse_error_watcher(ErrorWatcherHoldings holdings) {
  holdings.waiter.wait();
  auto ended = play_to_end(*holdings.playback);
  if (ended || holdings.wake->stop.load()) return;
  call_error_callback(*holdings.shared_error, pulse_error(ended.error()));
}

std::expected<std::unique_ptr<PulseAudioStream>, AudioError> PulseAudioStream::open_playback(
    const PulseClient& client, const PlaybackStreamRequest& request, SampleFormat format,
    RawOutputCallback data_callback, ErrorCallback error_callback) {
  std::unique_ptr<PulseAudioStream> stream(new PulseAudioStream());
  stream->direction_ = Direction::Playback;
  PulseStreamTiming timing;
  auto handler = handler_for<PlaybackHandlerState>(std::move(data_callback), timing, stream->wake_,
                                                  request.sample_spec.format, format);
  handler->fill = equilibrium_fill(format, 0).byte;
  auto created = create_playback_stream(client, request, std::move(handler));
  if (!created) return std::unexpected(pulse_error(created.error()));
  stream->playback_ = *created;

  auto shared_error = std::make_shared<SharedErrorCallback>();
  shared_error->callback = std::move(error_callback);
  auto wake = stream->wake_;
  auto playback = stream->playback_;
  auto watcher = stream->start_thread([playback, wake, shared_error](LatchWaiter waiter) {
    pulse_error_watcher(ErrorWatcherHoldings{std::move(waiter), playback, wake, shared_error});
  });
  // A stream without its threads is released at once: it stops what did start.
  if (!watcher) return std::unexpected(watcher.error());
  PulseSampleSpec spec = request.sample_spec;
  auto poller = stream->start_thread([playback, wake, shared_error, timing, spec](LatchWaiter waiter) {
    pulse_timing_poller(TimingPollerHoldings{std::move(waiter), wake, playback, nullptr, timing, spec, shared_error, {}});
  });
  if (!poller) return std::unexpected(poller.error());
  stream->latch_.release();
  return stream;
}

std::expected<std::unique_ptr<PulseAudioStream>, AudioError> PulseAudioStream::open_record(
    const PulseClient& client, const RecordStreamRequest& request, SampleFormat format,
    RawInputCallback data_callback, ErrorCallback error_callback) {
  std::unique_ptr<PulseAudioStream> stream(new PulseAudioStream());
  stream->direction_ = Direction::Record;
  PulseStreamTiming timing;
  auto handler = handler_for<RecordHandlerState>(std::move(data_callback), timing, stream->wake_,
                                                request.sample_spec.format, format);
  auto created = create_record_stream(client, request, std::move(handler));
  if (!created) return std::unexpected(pulse_error(created.error()));
  stream->record_ = *created;

  auto wake = stream->wake_;
  auto record = stream->record_;
  PulseSampleSpec spec = request.sample_spec;
  auto error = std::make_shared<ErrorCallback>(std::move(error_callback));
  auto poller = stream->start_thread([record, wake, timing, spec, error](LatchWaiter waiter) {
    pulse_timing_poller(TimingPollerHoldings{std::move(waiter), wake, nullptr, record, timing, spec, nullptr,
                                             std::move(*error)});
  });
  if (!poller) return std::unexpected(poller.error());
  stream->latch_.release();
  return stream;
}

std::expected<void, AudioError> PulseAudioStream::start_thread(std::function<void(LatchWaiter)> body) {
  LatchWaiter waiter = latch_.waiter();
  LatchWaiter registered = waiter;
  try {
    threads_.emplace_back([body = std::move(body), waiter = std::move(waiter)]() mutable { body(std::move(waiter)); });
  } catch (const std::system_error& error) {
    return std::unexpected(AudioError::with(ErrorKind::ResourceExhausted,
                                            std::string("cannot start a stream thread: ") + error.what()));
  }
  latch_.add_thread(registered);
  return {};
}

std::expected<void, AudioError> PulseAudioStream::play() {
  if (direction_ == Direction::Playback) {
    if (auto uncorked = cork_playback_stream(*playback_, false); !uncorked) return std::unexpected(pulse_error(uncorked.error()));
  } else {
    if (auto uncorked = cork_record_stream(*record_, false); !uncorked) return std::unexpected(pulse_error(uncorked.error()));
    if (auto started = wait_record_start(*record_); !started) return std::unexpected(pulse_error(started.error()));
  }
  wake_->signal();
  return {};
}

void PulseAudioStream::pause() {
  auto corked = direction_ == Direction::Playback ? cork_playback_stream(*playback_, true)
                                                  : cork_record_stream(*record_, true);
  if (corked) wake_->signal();
}

PulseAudioStream::~PulseAudioStream() {
  wake_->stop.store(true);
  wake_->signal();
  // What the data callback uses may go as soon as this returns: stop the data path first.
  if (playback_) {
    release_playback_stream(*playback_);
    // The error watcher waits for the end of data; the stream is ending now, so let it go
    // without waiting for the server to acknowledge the deletion.
    playback_->end_notice->fail();
  }
  if (record_) release_record_stream(*record_);
  latch_.release();
  for (auto& thread : threads_) {
    if (thread.get_id() == std::this_thread::get_id()) {
      // Dropped from its own error callback: a thread cannot wait for itself. This one is at
      // its end already: it returns from the callback into a body that only lets go of its
      // own shared copies (the stream handle, the wake, the callback record) and returns.
      thread.detach();
    } else if (thread.joinable()) {
      thread.join();
    }
  }
}

}  // namespace pcmlink
