#include "venlox/engine/voice/effects/looping_sound.hpp"

#include <pthread.h>

#include <optional>
#include <thread>

#include "venlox/core/diag.hpp"

namespace venlox::engine::voice {

LoopingSound::~LoopingSound() {
  // Older loops were stopped when they were forgotten; the members' end joins them all.
  stop_looping_sound(*this);
}

void start_looping_sound(const std::shared_ptr<LoopingSound>& sound, const SfxOutputSource& output,
                         const LoopThreadStarter& start_thread) {
  // Asked before the record's lock: opening the output may take as long as the device does.
  auto mixer = output();
  if (!mixer) return;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard guard(sound->mutex);
    if (sound->active_stop) return;
    sound->active_stop = stop;
  }
  auto body = [package = LoopPackage{std::move(mixer), stop, sound->name, sound->sound}]() mutable {
    looping_sound_thread(std::move(package));
  };
  std::expected<void, std::string> started;
  if (start_thread) {
    started = start_thread(std::move(body));
  } else {
    started = sound->loops.start([body = std::move(body)]() mutable {
      ::pthread_setname_np(::pthread_self(), "venlox-sfx-loop");
      body();
    });
  }
  if (started) return;
  // The package went with the refused body; leave the record idle so a later start tries again.
  {
    std::lock_guard guard(sound->mutex);
    if (sound->active_stop == stop) sound->active_stop.reset();
  }
  core::diag_logf("[sfx] failed to spawn ring thread: {}", started.error());
}

void stop_looping_sound(LoopingSound& sound) {
  std::shared_ptr<std::atomic<bool>> stop;
  {
    std::lock_guard guard(sound.mutex);
    stop = std::move(sound.active_stop);
    sound.active_stop.reset();
  }
  if (stop) stop->store(true);
}

void looping_sound_thread(LoopPackage package) {
  {
    // Connected with its first repetition, so two loops started together sound together from
    // their first block.
    std::optional<SfxPlayer> player;
    const auto stopped = [&] { return package.stop->load(); };
    while (!stopped()) {
      // Decoded anew each time: nothing decoded is kept between repetitions.
      auto decoded = decode_sound_for(package.sound, package.output->shape());
      if (!decoded) {
        core::diag_logf("[sfx] {} Decoder failed: {}", package.name, decoded.error());
        break;
      }
      if (player) player->append(std::move(*decoded));
      else player.emplace(package.output, std::move(*decoded));
      while (player->unfinished() != 0 && !stopped()) std::this_thread::sleep_for(kLoopPoll);
      if (stopped()) {
        player->stop();
        break;
      }
    }
  }
  // The player went first; then the output and the flag.
  package.output.reset();
  package.stop.reset();
}

}  // namespace venlox::engine::voice
