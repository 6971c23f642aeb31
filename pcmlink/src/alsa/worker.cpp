/*
 * Runs the thread that carries audio between the PCM and the user's callback. After the latch
 * opens, run_worker repeats turns; each one waits in one_wait for the wake-up pipe or the PCM, and
 * input_turn or output_turn then moves one period with move_period and calls back. The steps pass
 * their outcome up as a WorkerEvent, and run_worker alone decides whether to go on, wait, recover
 * or end. The wait leaves its status in PollState, from which the callback's time is computed, so
 * it has to come first in a turn.
 */
#include "worker.hpp"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace pcmlink::alsa {

namespace {

// What one wait gave.
struct WorkerEvent {
  // NotReady: a suspended device is not ready to resume yet; the worker waits a while first.
  enum class Kind { Nothing, Ready, Error, NotReady } kind = Kind::Nothing;
  snd_pcm_sframes_t delay = 0;  // Ready: frames buffered in the device, never negative
  AudioError error;
  // When set, run_worker reports the error once and returns without trying to recover.
  bool ends_worker = false;  // Error: the worker cannot go on

  static WorkerEvent nothing() { return {}; }
  static WorkerEvent not_ready() { return {Kind::NotReady, 0, {}, false}; }
  // A driver may report a negative delay after an underrun. It is raised to zero because the turns
  // cast it to an unsigned frame count.
  static WorkerEvent ready(snd_pcm_sframes_t delay) { return {Kind::Ready, delay < 0 ? 0 : delay, {}, false}; }
  static WorkerEvent failure(AudioError error, bool ends = false) { return {Kind::Error, 0, std::move(error), ends}; }
};

WorkerEvent disconnected() {
  return WorkerEvent::failure(AudioError::with(ErrorKind::DeviceNotAvailable, "Device disconnected"), true);
}

// Made once before the first turn and reused in each, so the period buffer, the descriptors and
// the status are not allocated again while audio runs.
struct PollState {
  std::vector<std::byte> buffer;  // one period
  std::vector<pollfd> descriptors;  // the wake-up pipe, then the PCM's own
  int timeout_ms = -1;
  Status status;
};

// Converts to poll's terms, where -1 waits without limit. Fractions round up, so 1.5 ms becomes 2
// and a single nanosecond becomes 1; rounding that down to 0 would make poll return at once.
// Negative spans count as 0 and very long ones are capped at INT_MAX.
int timeout_millis(std::optional<std::chrono::nanoseconds> timeout) {
  if (!timeout) return -1;
  auto nanos = std::max<std::int64_t>(timeout->count(), 0);
  std::int64_t millis = nanos / 1'000'000 + (nanos % 1'000'000 != 0 ? 1 : 0);
  return static_cast<int>(std::min<std::int64_t>(millis, INT_MAX));
}

std::expected<PollState, AudioError> worker_setup(const StreamState& state, int wake_fd,
                                                  std::optional<std::chrono::nanoseconds> timeout) {
  PollState poll_state;
  poll_state.timeout_ms = timeout_millis(timeout);
  poll_state.buffer.assign(state.bytes_per_frame * state.period_frames, std::byte{0});
  int count = snd_pcm_poll_descriptors_count(state.pcm.get());
  if (count <= 0) return std::unexpected(AudioError::of(ErrorKind::DeviceNotAvailable));
  // The extra slot at the front is for the pipe, so the PCM's descriptors start at index 1
  // throughout.
  poll_state.descriptors.assign(static_cast<std::size_t>(count) + 1, pollfd{});
  poll_state.descriptors[0] = pollfd{wake_fd, POLLIN, 0};
  int filled = snd_pcm_poll_descriptors(state.pcm.get(), poll_state.descriptors.data() + 1, static_cast<unsigned>(count));
  if (filled <= 0) return std::unexpected(AudioError::of(ErrorKind::DeviceNotAvailable));
  // Fewer descriptors may be filled than were counted. The unused entries are dropped, because
  // zeroed ones would make poll watch descriptor 0.
  poll_state.descriptors.resize(static_cast<std::size_t>(filled) + 1);
  snd_pcm_status_t* status = nullptr;
  if (int result = snd_pcm_status_malloc(&status); result < 0) {
    return std::unexpected(call_error("snd_pcm_status_malloc", result));
  }
  poll_state.status.reset(status);
  return poll_state;
}

// Tries to bring a suspended PCM back and gives Nothing on success, so that the next turn waits as
// usual.
WorkerEvent resume_after_suspend(const StreamState& state) {
  snd_pcm_t* pcm = state.pcm.get();
  auto current = any_hw_params(pcm);
  if (!current) return WorkerEvent::failure(current.error());
  if (int result = snd_pcm_hw_params_current(pcm, current->get()); result < 0) {
    return WorkerEvent::failure(call_error("snd_pcm_hw_params_current", result));
  }
  if (!snd_pcm_hw_params_can_resume(current->get())) {
    // Reported as Xrun on purpose: that kind makes run_worker prepare the PCM again, which is the
    // way on when resuming is impossible. The ENOSYS case below goes the same way.
    return WorkerEvent::failure(AudioError::with(ErrorKind::Xrun, "Device does not support suspend/resume"));
  }
  int resumed = snd_pcm_resume(pcm);
  // A suspended PCM's descriptors stay ready, so trying again at the next wake would spin.
  if (resumed == -EAGAIN) return WorkerEvent::not_ready();
  if (resumed == -ENOSYS) return WorkerEvent::failure(AudioError::of(ErrorKind::Xrun));
  if (resumed < 0) return WorkerEvent::failure(call_error("snd_pcm_resume", resumed));
  // A resumed capture PCM is started explicitly, since the worker reads only once a period has
  // arrived. EBUSY is not treated as a failure.
  if (snd_pcm_stream(pcm) == SND_PCM_STREAM_CAPTURE) {
    if (int started = snd_pcm_start(pcm); started < 0 && started != -EBUSY) {
      return WorkerEvent::failure(call_error("snd_pcm_start", started));
    }
  }
  return WorkerEvent::nothing();
}

// A negative result is described by its errno text, any other by its byte count, such as "0 bytes
// moved" when the write end is closed.
AudioError pipe_failure(const char* what, ssize_t moved, int error_number) {
  std::string detail = moved < 0 ? std::strerror(error_number) : std::to_string(moved) + " bytes moved";
  return AudioError::with(ErrorKind::BackendError, std::string(what) + " failed: " + detail);
}

// Takes one wake of eight bytes out of the pipe and gives Nothing, which leads back to the stop
// check in run_worker. Anything but a full read ends the worker, as the pipe could no longer wake
// it.
WorkerEvent drain_wake_pipe(int fd) {
  std::uint64_t value = 0;
  for (;;) {
    ssize_t got = ::read(fd, &value, sizeof value);
    if (got < 0 && errno == EINTR) continue;
    if (got == static_cast<ssize_t>(sizeof value)) return WorkerEvent::nothing();
    return WorkerEvent::failure(pipe_failure("reading the wake-up pipe", got, errno), true);
  }
}

// Gives Ready only when a whole period can be moved and the status for the callback's time has
// been read. The other outcomes end the turn before any callback.
WorkerEvent one_wait(const StreamState& state, PollState& poll_state) {
  snd_pcm_t* pcm = state.pcm.get();
  auto& fds = poll_state.descriptors;
  int polled = ::poll(fds.data(), fds.size(), poll_state.timeout_ms);
  // A signal that reached this thread is no fault of the stream: the next turn waits again.
  if (polled < 0 && errno == EINTR) return WorkerEvent::nothing();
  if (polled < 0) return WorkerEvent::failure(alsa_error(AlsaCallError{"poll", errno}));
  // Reached only with a finite timeout. The state is looked at because a stalled PCM may never
  // signal its descriptors.
  if (polled == 0) {
    switch (snd_pcm_state(pcm)) {
      case SND_PCM_STATE_XRUN: return WorkerEvent::failure(AudioError::of(ErrorKind::Xrun));
      case SND_PCM_STATE_SUSPENDED: return resume_after_suspend(state);
      case SND_PCM_STATE_DISCONNECTED: return disconnected();
      default: return WorkerEvent::nothing();
    }
  }
  // The pipe is handled before the PCM, so a stop request is not held up by audio that is ready
  // too.
  if (fds[0].revents != 0) return drain_wake_pipe(fds[0].fd);
  unsigned short revents = 0;
  // The raw events of a PCM's descriptors need not match what the PCM means by them, above all
  // with plugins, so libasound translates them.
  if (int result = snd_pcm_poll_descriptors_revents(pcm, fds.data() + 1, static_cast<unsigned>(fds.size() - 1), &revents);
      result < 0) {
    // A plugin whose backend is gone (the sound server behind the PulseAudio plugin, say) fails
    // here on every wake while its descriptors stay ready: waiting on would only spin.
    AudioError error = call_error("snd_pcm_poll_descriptors_revents", result);
    error.kind = ErrorKind::DeviceNotAvailable;
    return WorkerEvent::failure(std::move(error), true);
  }
  if ((revents & (POLLIN | POLLPRI | POLLOUT | POLLERR | POLLHUP | POLLNVAL)) == 0) return WorkerEvent::nothing();
  // POLLERR is not counted as a disconnection: it also accompanies an overrun or underrun, which
  // the next call reports as EPIPE.
  if ((revents & (POLLHUP | POLLNVAL)) != 0) return disconnected();
  snd_pcm_sframes_t avail = 0, delay = 0;
  if (int result = snd_pcm_avail_delay(pcm, &avail, &delay); result < 0) {
    snd_pcm_state_t pcm_state = snd_pcm_state(pcm);
    if (pcm_state == SND_PCM_STATE_SUSPENDED) return resume_after_suspend(state);
    if (result == -EPIPE) return WorkerEvent::failure(AudioError::of(ErrorKind::Xrun));
    // Before the start a plugin may have no delay to tell (the PulseAudio plugin's stream has no
    // timing yet): what is queued is all that waits.
    if (pcm_state != SND_PCM_STATE_PREPARED || (avail = snd_pcm_avail(pcm)) < 0) {
      return WorkerEvent::failure(call_error("snd_pcm_avail_delay", result));
    }
    // With a buffer of 960 frames and 720 free, 240 are still queued. The new avail from the
    // condition above is also used for the period check below.
    delay = state.playback ? std::max<snd_pcm_sframes_t>(0, static_cast<snd_pcm_sframes_t>(state.buffer_frames) - avail) : 0;
  }
  // Going on with less than a period would leave the transfer unable to finish its block.
  if (avail < static_cast<snd_pcm_sframes_t>(state.period_frames)) return WorkerEvent::nothing();
  snd_pcm_audio_tstamp_config_t config{};
  // The wanted kind of audio time has to be set in the status object before snd_pcm_status fills
  // it.
  config.type_requested = state.timestamp_mode == TimestampMode::LinkSynchronized
                              ? SND_PCM_AUDIO_TSTAMP_TYPE_LINK_SYNCHRONIZED
                              : SND_PCM_AUDIO_TSTAMP_TYPE_COMPAT;
  config.report_delay = 0;
  snd_pcm_status_set_audio_htstamp_config(poll_state.status.get(), &config);
  if (int result = snd_pcm_status(pcm, poll_state.status.get()); result < 0) {
    return WorkerEvent::failure(call_error("snd_pcm_status", result));
  }
  return WorkerEvent::ready(delay);
}

// Gathers the stamps that the wait left in the status and leaves the choice between them to
// alsa_callback_instant. The steady clock span passed along matters only in None mode.
StreamInstant callback_instant(const StreamState& state, const snd_pcm_status_t* status) {
  AlsaStatusTimes times;
  times.running = snd_pcm_status_get_state(status) == SND_PCM_STATE_RUNNING;
  snd_htimestamp_t stamp{};
  snd_pcm_status_get_htstamp(status, &stamp);
  times.htstamp = to_time_stamp(stamp);
  snd_pcm_status_get_trigger_htstamp(status, &stamp);
  times.trigger_htstamp = to_time_stamp(stamp);
  snd_pcm_status_get_audio_htstamp(status, &stamp);
  times.audio_htstamp = to_time_stamp(stamp);
  return alsa_callback_instant(state.timestamp_mode, times, state.created_htstamp,
                               std::chrono::steady_clock::now() - state.created_at);
}

}  // namespace

// move_period checks for EAGAIN, EPIPE and a suspended PCM before asking this, so those never
// count as a lost device.
bool transfer_lost_device(long result) { return result == -EIO || result == -ENODEV || result == -EBADFD; }

namespace {

// Moves one period with snd_pcm_readi or snd_pcm_writei. EAGAIN before any frame moved drops
// the turn (Nothing); after some frames, or EPIPE, it is an overrun or underrun.
template <typename Move>
WorkerEvent move_period(const StreamState& state, std::byte* buffer, const char* function, Move move) {
  snd_pcm_uframes_t done = 0;
  while (done < state.period_frames) {
    // A call may move fewer frames than asked. With 4-byte frames and 300 of 480 moved, the next
    // call starts at byte 1200 and asks for 180.
    snd_pcm_sframes_t moved = move(buffer + done * state.bytes_per_frame, state.period_frames - done);
    if (moved == -EAGAIN) {
      if (done == 0) return WorkerEvent::nothing();
      // Part of the period has already been moved, so the block cannot be completed in step; the
      // Xrun kind makes run_worker prepare the PCM afresh.
      return WorkerEvent::failure(AudioError::of(ErrorKind::Xrun));
    }
    if (moved == -EPIPE) return WorkerEvent::failure(AudioError::of(ErrorKind::Xrun));
    if (moved < 0) {
      if (snd_pcm_state(state.pcm.get()) == SND_PCM_STATE_SUSPENDED) return resume_after_suspend(state);
      // The stream reports a lost device once and the worker ends, as when the wait itself
      // finds the device gone.
      if (transfer_lost_device(moved)) {
        AudioError error = call_error(function, moved);
        error.kind = ErrorKind::DeviceNotAvailable;
        return WorkerEvent::failure(std::move(error), true);
      }
      return WorkerEvent::failure(call_error(function, moved));
    }
    done += static_cast<snd_pcm_uframes_t>(moved);
  }
  // Ready here means the whole period was moved. The delay of 0 is a filler that the turns ignore.
  return WorkerEvent::ready(0);
}

// Reads a full period before calling back, so the callback never sees a partial block. The block
// points into the reused buffer, whose contents the next turn overwrites.
WorkerEvent input_turn(const StreamState& state, PollState& poll_state, const RawInputCallback& callback) {
  WorkerEvent event = one_wait(state, poll_state);
  if (event.kind != WorkerEvent::Kind::Ready) return event;
  snd_pcm_sframes_t delay = event.delay;
  WorkerEvent read = move_period(state, poll_state.buffer.data(), "snd_pcm_readi",
                                 [&](std::byte* at, snd_pcm_uframes_t frames) {
                                   return snd_pcm_readi(state.pcm.get(), at, frames);
                                 });
  if (read.kind != WorkerEvent::Kind::Ready) return read;
  StreamInstant now = callback_instant(state, poll_state.status.get());
  // The delay was measured before the read, so it covers the frames being delivered: 480 frames at
  // 48000 Hz put the capture time 10 ms before now. The subtraction saturates in case the delay is
  // longer than the stream's age.
  InputCallbackInfo info{now, now.saturating_sub(frames_to_duration(static_cast<std::uint64_t>(delay), state.sample_rate))};
  InputSampleBlock block{poll_state.buffer.data(), state.period_samples, state.sample_format};
  callback(block, info);
  return WorkerEvent::nothing();
}

// The callback fills the buffer first and the period is written afterwards. If the device then
// takes no frame at all, that period is dropped and the next turn asks for a new one.
WorkerEvent output_turn(const StreamState& state, PollState& poll_state, const RawOutputCallback& callback) {
  WorkerEvent event = one_wait(state, poll_state);
  if (event.kind != WorkerEvent::Kind::Ready) return event;
  // Whatever the callback leaves untouched plays as silence rather than as a repeat of the last
  // period.
  state.silence.apply(poll_state.buffer.data(), poll_state.buffer.size());
  StreamInstant now = callback_instant(state, poll_state.status.get());
  // The new frames play after those already queued, so the delay is added: 960 frames at 48000 Hz
  // mean 20 ms from now.
  OutputCallbackInfo info{now, now.add(frames_to_duration(static_cast<std::uint64_t>(event.delay), state.sample_rate))};
  SampleBlock block{poll_state.buffer.data(), state.period_samples, state.sample_format};
  callback(block, info);
  WorkerEvent written = move_period(state, poll_state.buffer.data(), "snd_pcm_writei",
                                    [&](std::byte* at, snd_pcm_uframes_t frames) {
                                      return snd_pcm_writei(state.pcm.get(), at, frames);
                                    });
  return written.kind == WorkerEvent::Kind::Ready ? WorkerEvent::nothing() : written;
}

// After an overrun or underrun the PCM is prepared again; a capture PCM is started again too,
// a playback one restarts by itself at its start threshold.
void recover_from_xrun(const StreamState& state, const ErrorCallback& error) {
  // A failure here goes to the error callback and does not itself end the worker; the loop takes
  // another turn.
  snd_pcm_t* pcm = state.pcm.get();
  if (int result = snd_pcm_prepare(pcm); result < 0) {
    error(call_error("snd_pcm_prepare", result));
    return;
  }
  if (state.playback) return;
  // Without this start a capture PCM would never gather the period that input_turn waits for.
  if (int result = snd_pcm_start(pcm); result < 0) error(call_error("snd_pcm_start", result));
}

}  // namespace

// Tells whether the pipe became readable within the span, without reading from it. A timeout, a
// signal or a failed poll all give false.
bool wait_for_wake(int wake_fd, std::chrono::milliseconds span) {
  pollfd wake{wake_fd, POLLIN, 0};
  int polled = ::poll(&wake, 1, static_cast<int>(span.count()));
  return polled > 0;
}

// The holdings are taken by value, so the state, the callbacks and the pipe's read end live until
// this thread returns.
void run_worker(WorkerHoldings holdings) {
  std::string name(alsa_worker_thread_name(!holdings.state->playback));
  pthread_setname_np(pthread_self(), name.c_str());
  holdings.waiter.wait();
  const StreamState& state = *holdings.state;
  // A stream destroyed without ever being played opens the latch with the flag already set, and
  // the worker leaves here without a callback.
  if (state.stop_requested.load()) return;
  auto poll_state = worker_setup(state, holdings.wake_read->fd, holdings.timeout);
  // A failed setup is reported once and ends the thread, since there would be nothing to wait on.
  if (!poll_state) {
    holdings.error(poll_state.error());
    return;
  }
  while (!state.stop_requested.load()) {
    WorkerEvent event = state.playback ? output_turn(state, *poll_state, holdings.output)
                                       : input_turn(state, *poll_state, holdings.input);
    if (event.kind == WorkerEvent::Kind::NotReady) {
      // The wake stays in the pipe: the loop's stop check and next wait see it.
      wait_for_wake(holdings.wake_read->fd, kResumeRetryWait);
      continue;
    }
    if (event.kind != WorkerEvent::Kind::Error) continue;
    // Both flags are worked out before the error is moved into the callback, after which its
    // contents can no longer be relied on.
    bool xrun = event.error.kind == ErrorKind::Xrun;
    bool ends = event.ends_worker || event.error.kind == ErrorKind::DeviceNotAvailable;
    holdings.error(std::move(event.error));
    if (ends) return;
    // Recovery follows the report, so the user hears of the overrun or underrun before any error
    // from the recovery itself.
    if (xrun) recover_from_xrun(state, holdings.error);
  }
}

}  // namespace pcmlink::alsa
