#pragma once
// The body of an ALSA stream's worker thread.
#include <chrono>
#include <memory>
#include <optional>

#include "pcmlink/alsa/stream.hpp"
#include "stream_state.hpp"

namespace pcmlink::alsa {

struct WorkerHoldings {
  LatchWaiter waiter;
  std::shared_ptr<StreamState> state;
  std::shared_ptr<SharedDescriptor> wake_read;
  RawInputCallback input;    // a capture stream's
  RawOutputCallback output;  // a playback stream's
  ErrorCallback error;
  // How long one wait may take before the PCM's state is looked at; none waits without limit.
  std::optional<std::chrono::nanoseconds> timeout;
};

// How long a worker waits before it tries again to resume a device not yet ready to.
inline constexpr std::chrono::milliseconds kResumeRetryWait{10};

// Waits up to `span` for the wake-up pipe alone, leaving what it holds unread; true when the
// pipe became readable (or hung up), false when the time ran out or a signal came.
bool wait_for_wake(int wake_fd, std::chrono::milliseconds span);

// True when a read or write of the PCM failed in a way no later transfer recovers from: the
// device unplugged (ENODEV), a plugin whose backend went away (EIO: the PulseAudio plugin once
// its server is gone), or a PCM left unusable (EBADFD). An overrun or underrun (EPIPE), a
// turn with nothing to move (EAGAIN) or another failure is not.
bool transfer_lost_device(long result);

// Names the thread, waits on the latch, then moves periods until stopped or the device is gone.
void run_worker(WorkerHoldings holdings);

}  // namespace pcmlink::alsa
