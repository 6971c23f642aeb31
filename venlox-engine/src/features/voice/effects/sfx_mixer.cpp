/*
 * Mixes queued sounds into blocks of float samples. A player gives its source to the mixer, whose
 * mix clears the block, lets each source add its samples and drops those that report they are
 * done. Nothing is converted here, so a sound must already have the output's rate and channels.
 * mix takes the mixer's lock and then a source's, an order new code must keep.
 */
#include "venlox/engine/voice/effects/sfx_mixer.hpp"

#include <algorithm>
#include <cmath>

namespace venlox::engine::voice {

void SfxSource::append(DecodedSound sound) {
  std::lock_guard guard(mutex_);
  if (stopped_) return;
  queue_.push_back(std::move(sound));
  unfinished_.fetch_add(1, std::memory_order_acq_rel);
}

void SfxSource::stop() {
  std::lock_guard guard(mutex_);
  stopped_ = true;
  queue_.clear();
  position_ = 0;
  unfinished_.store(0, std::memory_order_release);
}

void SfxSource::let_finish() {
  std::lock_guard guard(mutex_);
  finishing_ = true;
}

// Runs from one sound into the next without a gap: for a block of 480 with 300 samples left in the
// front sound and 1000 in the next, it adds 300, pops, adds 180 and leaves position_ at 180.
bool SfxSource::mix_into(std::span<float> out) {
  std::lock_guard guard(mutex_);
  std::size_t written = 0;
  while (written < out.size() && !queue_.empty()) {
    const auto& samples = queue_.front().samples;
    const std::size_t taken = std::min(out.size() - written, samples.size() - position_);
    for (std::size_t i = 0; i < taken; ++i) out[written + i] += samples[position_ + i];
    written += taken;
    position_ += taken;
    if (position_ == samples.size()) {
      queue_.pop_front();
      position_ = 0;
      unfinished_.fetch_sub(1, std::memory_order_acq_rel);
    }
  }
  // An empty queue alone keeps the source in the mixer, ready for a later append.
  return !stopped_ && !(finishing_ && queue_.empty());
}

void SfxMixer::add(std::shared_ptr<SfxSource> source) {
  std::lock_guard guard(mutex_);
  sources_.push_back(std::move(source));
}

void SfxMixer::mix(std::span<float> out) {
  std::fill(out.begin(), out.end(), 0.0f);
  std::lock_guard guard(mutex_);
  std::erase_if(sources_, [&](const std::shared_ptr<SfxSource>& source) { return !source->mix_into(out); });
  if (std::any_of(out.begin(), out.end(), [](float s) { return s != 0.0f; })) {
    audible_blocks_.fetch_add(1, std::memory_order_acq_rel);
  }
}

std::size_t SfxMixer::source_count() const {
  std::lock_guard guard(mutex_);
  return sources_.size();
}

SfxPlayer::SfxPlayer(const std::shared_ptr<SfxMixer>& mixer) : source_(std::make_shared<SfxSource>()) {
  mixer->add(source_);
}

SfxPlayer::SfxPlayer(const std::shared_ptr<SfxMixer>& mixer, DecodedSound first)
    : source_(std::make_shared<SfxSource>()) {
  source_->append(std::move(first));
  mixer->add(source_);
}

SfxPlayer::~SfxPlayer() {
  // source_ is null after let_finish, so that sound plays on; otherwise destroying the player cuts
  // it.
  if (source_) source_->stop();
}

void SfxPlayer::let_finish() {
  source_->let_finish();
  source_.reset();
}

}  // namespace venlox::engine::voice
