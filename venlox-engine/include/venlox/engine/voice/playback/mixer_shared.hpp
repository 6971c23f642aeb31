#pragma once
// The remote voices of a call as the speaker's mixer reads them, kept for the whole program run
// so that they outlive any number of speaker streams and calls: one source per remote audio
// track (its ring, its user's volume, its jitter state and counters), the deafened flag, the
// two echo cancellers that are told what the speaker plays (the call's, and the screen share's
// through its processing context), and the flag that makes the next speaker start every voice
// afresh. Lock order: a speaker's output lock, the sources lock, the echo-canceller slot (only
// ever tried by the mixer), the processing-context slot.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/engine/voice/capture/audio_processor.hpp"
#include "venlox/engine/voice/playback/source_ring.hpp"

namespace venlox::engine::voice {

// One 10 ms block of the 48 kHz mix.
inline constexpr std::size_t kMixBlock = 480;

struct MixerSource {
  // The remote track; at most one source per key.
  std::string key;
  // Every source of a user takes that user's volume.
  std::string user_id;
  SourceRingConsumer ring;
  // Linear playback gain, 0 to 2; read by the mixer once per block.
  std::shared_ptr<std::atomic<float>> volume;
  // The previous played block (faded in, before the volume), replayed once to hide an underrun.
  std::array<float, kMixBlock> last_block{};
  std::uint32_t fade_in_remaining = 0;
  std::uint32_t underruns = 0;
  std::uint32_t dropped_blocks = 0;
  std::array<float, kMixBlock> scratch{};
  bool primed = false;
  bool has_last = false;
};

// What the screen share runs the shared system audio through; the mixer only uses its
// processor, whose render side must run at 48 kHz.
struct ProcessingContext {
  std::shared_ptr<AudioProcessor> processor;
};

// The audio thread waits for this lock: hold it only briefly, and never wait for the sources
// lock or a speaker's output lock while holding it.
struct ProcessingContextSlot {
  std::mutex mutex;
  std::optional<ProcessingContext> context;
};

struct EchoCancellerSlot {
  std::mutex mutex;
  std::shared_ptr<AudioProcessor> processor;
};

struct MixerShared {
  MixerShared(std::shared_ptr<std::atomic<bool>> deafened_flag, std::shared_ptr<ProcessingContextSlot> context_slot)
      : deafened(std::move(deafened_flag)), processing_context(std::move(context_slot)) {}
  MixerShared(const MixerShared&) = delete;
  MixerShared& operator=(const MixerShared&) = delete;

  // The voice state's own flag: while set, the speaker and the echo cancellers get silence.
  const std::shared_ptr<std::atomic<bool>> deafened;
  const std::shared_ptr<ProcessingContextSlot> processing_context;
  std::mutex sources_mutex;
  // In registration order; a removal moves the last source into the gap.
  std::vector<MixerSource> sources;
  EchoCancellerSlot echo_canceller;
  // Set by every speaker opening, consumed by the next fill.
  std::atomic<bool> resync{true};
};

// What the feeding side of a registered source keeps.
struct MixerSourceFeed {
  SourceRingProducer ring;
  std::shared_ptr<std::atomic<float>> volume;
};

struct MixerSourceCounters {
  std::uint32_t underruns = 0;
  std::uint32_t dropped_blocks = 0;
};

// 0 to 2; a value that is not finite gives 1.0.
float clamp_source_volume(float volume);

// A fresh ring of 300 ms and a volume cell for the track, registered in place of any source of
// the same key (appended after the others).
MixerSourceFeed add_mixer_source(MixerShared& mixer, std::string key, std::string user_id, float volume);

// Removes the track's source (the last source takes its place) and returns its counters, after
// logging "[voice] track <key>: <n> underruns concealed, <m> frames dropped for drift" when
// either is not zero; none when no source has that key.
std::optional<MixerSourceCounters> remove_mixer_source(MixerShared& mixer, std::string_view key);

// Writes the (clamped) volume into every source of the user; returns how many sources it reached.
std::size_t set_mixer_user_volume(MixerShared& mixer, std::string_view user_id, float volume);

// Puts the call's echo canceller in the slot, or empties it with none.
void set_mixer_apm(MixerShared& mixer, std::shared_ptr<AudioProcessor> processor);

}  // namespace venlox::engine::voice
