#pragma once
// The one sound-effect output of the program: a mixer that feeds a playback stream on the
// default output device. It is opened lazily, on the first sound, by a thread "venlox-audio"
// that owns the stream for as long as the slot holds the output; later sounds reuse it. The slot
// owns the thread and waits for it when it goes. The
// slot's lock is held while the thread opens the device, so callers arriving meanwhile wait and
// then take the same output. An output whose stream reports a lost device, host or stream is
// forgotten at once: a restarted sound server keeps its sink's name, so nothing else would tell
// that the kept stream is dead. Blocking: never call it on an executor thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pcmlink/error.hpp"
#include "pcmlink/model.hpp"
#include "pcmlink/stream.hpp"
#include "venlox/engine/voice/devices/voice_audio.hpp"
#include "venlox/engine/voice/effects/sfx_mixer.hpp"
#include "venlox/engine/voice/owned_threads.hpp"

namespace venlox::engine::voice {

// Nothing is ever sent over the link: the output thread waits until its sender goes.
struct KeepAliveLink {
  std::mutex mutex;
  std::condition_variable released_signal;
  bool released = false;
  void wait();
};

class KeepAliveSender {
 public:
  explicit KeepAliveSender(std::shared_ptr<KeepAliveLink> link) : link_(std::move(link)) {}
  KeepAliveSender(KeepAliveSender&&) noexcept = default;
  KeepAliveSender& operator=(KeepAliveSender&& other) noexcept;
  ~KeepAliveSender() { release(); }

 private:
  void release();
  std::shared_ptr<KeepAliveLink> link_;
};

struct SfxOutputContents {
  KeepAliveSender keep_alive;
  std::shared_ptr<SfxMixer> output;
};

struct SfxOutputSlot {
  SfxOutputSlot() = default;
  SfxOutputSlot(const SfxOutputSlot&) = delete;
  SfxOutputSlot& operator=(const SfxOutputSlot&) = delete;
  // Releases the output and waits for every output thread to have closed its stream.
  ~SfxOutputSlot();

  std::mutex mutex;
  std::optional<SfxOutputContents> contents;
  // Output threads started for this slot, for the diagnostics and the tests (the threads the
  // stream library starts from the output thread carry its name too, so names do not count).
  std::atomic<std::uint32_t> output_threads_started{0};
  // The output threads themselves: the one keeping the output, and earlier ones closing
  // theirs. Their streams' callbacks reach the slot by its address, which the joins keep valid.
  OwnedThreads threads;
};

struct SfxOutputGuard {
  std::unique_lock<std::mutex> lock;
  std::optional<SfxOutputContents>& contents;
};
SfxOutputGuard lock_sfx_output_slot(SfxOutputSlot& slot);
// Releases contents taken out of the slot; the output thread then closes its stream. Call it
// with the slot unlocked.
void clear_sfx_output_slot(std::optional<SfxOutputContents> taken);

// The kept output, opened first when the slot is empty; none when no output could be opened
// ("[sfx] opening the default output failed: ..." logged once per attempt).
std::shared_ptr<SfxMixer> sfx_output(const std::shared_ptr<SfxOutputSlot>& slot,
                                     const std::shared_ptr<VoiceAudio>& audio);

// The kinds of stream error that mean the device, host or stream is gone.
bool is_lost_output_error(const pcmlink::AudioError& error);

// One device block of the stream's sample type, from float samples in -1..1 (clamped).
void write_output_samples(std::span<const float> mixed, pcmlink::SampleBlock& block);

}  // namespace venlox::engine::voice
