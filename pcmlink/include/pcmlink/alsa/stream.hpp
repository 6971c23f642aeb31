#pragma once
// A stream on the ALSA host: the PCM opened for it and one worker thread ("pcmlink_alsa_in" or
// "pcmlink_alsa_ou") that moves one period at a time between the device and the data callback,
// recovers from overruns, underruns and suspend, and ends when the device goes away. The worker
// waits on the stream's latch until the stream is played or released; releasing wakes it through
// the stream's wake-up pipe and joins it.
#include <expected>
#include <memory>
#include <thread>

#include "pcmlink/error.hpp"
#include "pcmlink/host.hpp"
#include "pcmlink/latch.hpp"
#include "pcmlink/model.hpp"

namespace pcmlink {

namespace alsa {
struct StreamState;
}  // namespace alsa

// A descriptor closed by its holder's last reference.
struct SharedDescriptor {
  int fd = -1;
  explicit SharedDescriptor(int descriptor) : fd(descriptor) {}
  ~SharedDescriptor();
  SharedDescriptor(const SharedDescriptor&) = delete;
  SharedDescriptor& operator=(const SharedDescriptor&) = delete;
};

class AlsaStream {
 public:
  static std::expected<std::unique_ptr<AlsaStream>, AudioError> open_input(const AlsaDevice& device,
                                                                           const StreamParams& params,
                                                                           SampleFormat format, RawInputCallback data,
                                                                           ErrorCallback error);
  static std::expected<std::unique_ptr<AlsaStream>, AudioError> open_output(const AlsaDevice& device,
                                                                            const StreamParams& params,
                                                                            SampleFormat format,
                                                                            RawOutputCallback data,
                                                                            ErrorCallback error);
  // Lets the worker go, asks it to stop, wakes and joins it. Never call it from the worker.
  ~AlsaStream();
  AlsaStream(const AlsaStream&) = delete;
  AlsaStream& operator=(const AlsaStream&) = delete;

  // Opens the latch; starts a prepared capture PCM, resumes a paused one. A prepared playback
  // PCM starts by itself once the worker's writes reach two periods.
  std::expected<void, AudioError> play();
  // Pauses the PCM when its hardware can ("Device does not support pausing" otherwise).
  std::expected<void, AudioError> pause();

  // Samples in every block the callbacks get.
  std::size_t period_samples() const;
  bool is_capture() const;

 private:
  AlsaStream() = default;
  template <typename Data>
  static std::expected<std::unique_ptr<AlsaStream>, AudioError> open(const AlsaDevice& device,
                                                                     const StreamParams& params, SampleFormat format,
                                                                     Data data, ErrorCallback error);

  Latch latch_;
  std::shared_ptr<alsa::StreamState> state_;
  std::shared_ptr<SharedDescriptor> wake_read_;
  std::thread worker_;
  int wake_write_ = -1;
};

}  // namespace pcmlink
