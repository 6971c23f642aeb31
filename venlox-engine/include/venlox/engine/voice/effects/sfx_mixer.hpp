#pragma once
// The mixer of the sound-effect output and the players that feed it. The output stream's data
// callback asks the mixer for each block; the mixer sums what every connected player has to
// play, so effects overlap instead of queueing. Players are made, filled and stopped from any
// thread. A player plays its queue of decoded sounds one after the other; a stopped player is
// silent at once; a player let finish keeps playing its queue to the end on its own; a released
// player that was not let finish stops.
#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "venlox/engine/voice/effects/sfx_decoder.hpp"

namespace venlox::engine::voice {

// What a player shares with the mixer.
class SfxSource {
 public:
  void append(DecodedSound sound);
  void stop();
  void let_finish();
  std::size_t unfinished() const { return unfinished_.load(std::memory_order_acquire); }
  // Adds the next samples into `out`; false once the source has nothing more to give and will
  // never have (stopped, or let finish with its queue played).
  bool mix_into(std::span<float> out);

 private:
  mutable std::mutex mutex_;
  std::deque<DecodedSound> queue_;
  std::size_t position_ = 0;  // into queue_.front().samples
  bool stopped_ = false;
  bool finishing_ = false;
  std::atomic<std::size_t> unfinished_{0};
};

class SfxMixer {
 public:
  explicit SfxMixer(SoundShape shape) : shape_(shape) {}
  SoundShape shape() const { return shape_; }
  void add(std::shared_ptr<SfxSource> source);
  // Sets `out` to the sum of the connected sources (silence when none plays); a source that is
  // done is let go.
  void mix(std::span<float> out);
  std::size_t source_count() const;
  // How many mixed blocks held a sample that was not silence: what a measurement of the time
  // to the first sound watches.
  std::uint64_t audible_blocks() const { return audible_blocks_.load(std::memory_order_acquire); }
  // The stream this mixer feeds reported its device, host or stream gone; true the first time.
  bool mark_lost() { return !lost_.exchange(true, std::memory_order_acq_rel); }
  bool lost() const { return lost_.load(std::memory_order_acquire); }

 private:
  SoundShape shape_;
  std::atomic<std::uint64_t> audible_blocks_{0};
  std::atomic<bool> lost_{false};
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<SfxSource>> sources_;
};

class SfxPlayer {
 public:
  // Connects a new, empty player to the mixer.
  explicit SfxPlayer(const std::shared_ptr<SfxMixer>& mixer);
  // Connects a new player with `first` already queued, so the mixer never finds it empty
  // before its sound: it plays from the block it is connected in.
  SfxPlayer(const std::shared_ptr<SfxMixer>& mixer, DecodedSound first);
  SfxPlayer(SfxPlayer&&) noexcept = default;
  SfxPlayer& operator=(SfxPlayer&&) noexcept = default;
  ~SfxPlayer();

  // Plays at once when nothing is queued, else after what is queued.
  void append(DecodedSound sound) { source_->append(std::move(sound)); }
  std::size_t unfinished() const { return source_->unfinished(); }
  void stop() { source_->stop(); }
  // Lets the queue play to its end without this handle.
  void let_finish();

 private:
  std::shared_ptr<SfxSource> source_;
};

}  // namespace venlox::engine::voice
