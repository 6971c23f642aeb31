/*
 * Gives a stream its owner's side: opening, playing, pausing and tearing down. Opening builds the
 * shared state, a wake-up pipe and a worker thread, which is held at a latch until the first play
 * or the destruction. The stream and the worker share the state and the pipe's read end, while the
 * stream alone keeps the write end. Stopping takes the flag, the latch and the pipe together,
 * since the worker may be waiting at the latch or in poll.
 */
#include "pcmlink/alsa/stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "worker.hpp"

namespace pcmlink {

// Runs when the last holder lets go, so the read end stays open as long as the stream or its
// worker still needs it.
SharedDescriptor::~SharedDescriptor() {
  if (fd >= 0) ::close(fd);
}

template <typename Data>
std::expected<std::unique_ptr<AlsaStream>, AudioError> AlsaStream::open(const AlsaDevice& device,
                                                                        const StreamParams& params,
                                                                        SampleFormat format, Data data,
                                                                        ErrorCallback error) {
  // The type of the callback alone decides the direction, for the PCM as well as for the holdings
  // field that is filled.
  constexpr bool capture = std::is_same_v<Data, RawInputCallback>;
  auto state = alsa::open_stream(device, params, format, capture);
  if (!state) return std::unexpected(state.error());
  int fds[2] = {-1, -1};
  // Close-on-exec keeps the pipe out of programs the process starts. A copy of the write end held
  // there would prevent the hang-up that the destructor relies on.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return std::unexpected(AudioError::with(ErrorKind::ResourceExhausted,
                                            std::string("cannot create the wake-up pipe: ") + std::strerror(errno)));
  }
  // From here on the stream owns the pipe ends, so an early return cleans up through its
  // destructor.
  std::unique_ptr<AlsaStream> stream(new AlsaStream());
  stream->state_ = std::move(*state);
  stream->wake_read_ = std::make_shared<SharedDescriptor>(fds[0]);
  stream->wake_write_ = fds[1];

  alsa::WorkerHoldings holdings;
  holdings.waiter = stream->latch_.waiter();
  // Copied now because the holdings, with their waiter, are moved into the thread before the latch
  // is told of it.
  LatchWaiter registered = holdings.waiter;
  holdings.state = stream->state_;
  holdings.wake_read = stream->wake_read_;
  if constexpr (capture) {
    holdings.input = std::move(data);
  } else {
    holdings.output = std::move(data);
  }
  holdings.error = std::move(error);
  try {
    stream->worker_ = std::thread(alsa::run_worker, std::move(holdings));
  } catch (const std::system_error& failure) {
    // No thread exists at this point, so the destructor finds nothing to join and just closes the
    // PCM and the pipe.
    return std::unexpected(AudioError::with(ErrorKind::ResourceExhausted,
                                            std::string("cannot start a stream thread: ") + failure.what()));
  }
  stream->latch_.add_thread(registered);
  return stream;
}

std::expected<std::unique_ptr<AlsaStream>, AudioError> AlsaStream::open_input(const AlsaDevice& device,
                                                                              const StreamParams& params,
                                                                              SampleFormat format,
                                                                              RawInputCallback data,
                                                                              ErrorCallback error) {
  return open(device, params, format, std::move(data), std::move(error));
}

std::expected<std::unique_ptr<AlsaStream>, AudioError> AlsaStream::open_output(const AlsaDevice& device,
                                                                               const StreamParams& params,
                                                                               SampleFormat format,
                                                                               RawOutputCallback data,
                                                                               ErrorCallback error) {
  return open(device, params, format, std::move(data), std::move(error));
}

AlsaStream::~AlsaStream() {
  // The stop comes before the latch opens: a worker let through first would otherwise start a
  // turn, and call back, on a stream that is going away.
  if (state_) state_->stop_requested.store(true);
  latch_.release();
  if (wake_write_ >= 0) {
    // The worker reads exactly these eight bytes. A signal may interrupt the write, which is then
    // repeated.
    std::uint64_t one = 1;
    ssize_t written = 0;
    do {
      written = ::write(wake_write_, &one, sizeof one);
    } while (written < 0 && errno == EINTR);
    // A wake that could not be written still reaches the worker: with the write end closed its
    // poll sees the pipe hang up, and the read that follows ends the worker.
    ::close(wake_write_);
  }
  // Once this returns, the worker makes no further callback. The stream must therefore not be
  // destroyed from inside one of its own callbacks, as a thread cannot join itself.
  if (worker_.joinable()) worker_.join();
}

// Opens the latch first, so that the worker can begin its turns, and then acts on the PCM's state.
// States other than prepared and paused are left alone; an overrun or underrun is the worker's to
// recover.
std::expected<void, AudioError> AlsaStream::play() {
  latch_.release();
  snd_pcm_t* pcm = state_->pcm.get();
  switch (snd_pcm_state(pcm)) {
    case SND_PCM_STATE_PREPARED:
      // A prepared playback PCM starts by itself when the worker has queued enough to reach the
      // start threshold. Capture has nothing to queue and is started explicitly.
      if (state_->playback) return {};
      if (int result = snd_pcm_start(pcm); result < 0) return std::unexpected(alsa::call_error("snd_pcm_start", result));
      return {};
    case SND_PCM_STATE_PAUSED:
      if (int result = snd_pcm_pause(pcm, 0); result < 0) return std::unexpected(alsa::call_error("snd_pcm_pause", result));
      return {};
    default:
      return {};
  }
}

// Support is checked before the state, so a device that cannot pause gets the same error whatever
// it is doing. Pausing twice succeeds.
std::expected<void, AudioError> AlsaStream::pause() {
  snd_pcm_t* pcm = state_->pcm.get();
  auto current = alsa::any_hw_params(pcm);
  if (!current) return std::unexpected(current.error());
  if (int result = snd_pcm_hw_params_current(pcm, current->get()); result < 0) {
    return std::unexpected(alsa::call_error("snd_pcm_hw_params_current", result));
  }
  if (!snd_pcm_hw_params_can_pause(current->get())) {
    return std::unexpected(AudioError::with(ErrorKind::UnsupportedOperation, "Device does not support pausing"));
  }
  if (snd_pcm_state(pcm) == SND_PCM_STATE_PAUSED) return {};
  if (int result = snd_pcm_pause(pcm, 1); result < 0) return std::unexpected(alsa::call_error("snd_pcm_pause", result));
  return {};
}

// Counts samples over all channels, not frames.
std::size_t AlsaStream::period_samples() const { return state_->period_samples; }
bool AlsaStream::is_capture() const { return !state_->playback; }

}  // namespace pcmlink
