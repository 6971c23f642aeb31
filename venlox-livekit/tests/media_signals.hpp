#pragma once
// Test signals for media: a 440 Hz sine and a two-tone picture pushed in real time, and the
// measures that recover them on the far side (Goertzel for the tone, mean luma per half).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include "venlox/livekit/media.hpp"

namespace venlox::livekit::testing {

// Energy of `samples` at `hz` relative to their total energy: near 1 for a pure tone. It is
// measured per 100 ms block, so a jump of phase between blocks (a concealed loss, the jitter
// buffer stretching or shortening its output on a busy machine) does not cancel the tone out.
inline double tone_share(const std::vector<std::int16_t>& samples, double hz) {
  const double w = 2 * std::numbers::pi * hz / kAudioSampleRate;
  const double coeff = 2 * std::cos(w);
  const auto block = static_cast<std::size_t>(kAudioSampleRate / 10);
  double tone = 0, total = 0;
  for (std::size_t start = 0; start < samples.size(); start += block) {
    const std::size_t end = std::min(samples.size(), start + block);
    double s1 = 0, s2 = 0;
    for (std::size_t i = start; i < end; ++i) {
      const double x = samples[i];
      const double s0 = x + coeff * s1 - s2;
      s2 = s1;
      s1 = s0;
      total += x * x;
    }
    tone += 2 * (s1 * s1 + s2 * s2 - coeff * s1 * s2) / static_cast<double>(end - start);
  }
  return total <= 0 ? 0 : tone / total;
}

// The tone's share in the typical tenth of a second of what was heard: the median of the
// blocks that carry sound, and 0 when fewer than five do. A loaded machine makes the far
// side's jitter buffer conceal a gap now and then with sound of its own making; a few such
// blocks move the share over the whole recording, not the typical block, so a tone that is
// heard stays heard, while a stream that is mostly something else still falls short.
inline double typical_tone_share(const std::vector<std::int16_t>& samples, double hz) {
  const auto block = static_cast<std::size_t>(kAudioSampleRate / 10);
  std::vector<double> shares;
  for (std::size_t start = 0; start + block <= samples.size(); start += block) {
    const std::vector<std::int16_t> one(samples.begin() + static_cast<std::ptrdiff_t>(start),
                                        samples.begin() + static_cast<std::ptrdiff_t>(start + block));
    const bool silent = std::all_of(one.begin(), one.end(), [](std::int16_t x) { return x == 0; });
    if (!silent) shares.push_back(tone_share(one, hz));
  }
  if (shares.size() < 5) return 0;
  std::nth_element(shares.begin(), shares.begin() + static_cast<std::ptrdiff_t>(shares.size() / 2), shares.end());
  return shares[shares.size() / 2];
}

// The synthetic picture: a bright left half and a dark right half.
inline constexpr int kPatternWidth = 320;
inline constexpr int kPatternHeight = 240;
inline constexpr int kBright = 220;
inline constexpr int kDark = 30;
inline I420Picture pattern() {
  auto picture = blank_picture(kPatternWidth, kPatternHeight);
  for (int row = 0; row < kPatternHeight; ++row) {
    for (int col = 0; col < kPatternWidth; ++col) {
      picture.y[static_cast<std::size_t>(row * kPatternWidth + col)] = col < kPatternWidth / 2 ? kBright : kDark;
    }
  }
  return picture;
}

inline double mean_luma(const I420Picture& picture, int from_col, int to_col) {
  double sum = 0;
  for (int row = 0; row < picture.height; ++row) {
    for (int col = from_col; col < to_col; ++col) sum += picture.y[static_cast<std::size_t>(row * picture.width + col)];
  }
  return sum / (picture.height * (to_col - from_col));
}

// Whether `picture` is the pattern, within what a lossy codec leaves of it.
inline bool looks_like_pattern(const I420Picture& picture) {
  if (picture.width != kPatternWidth || picture.height != kPatternHeight) return false;
  return std::abs(mean_luma(picture, 0, kPatternWidth / 2 - 8) - kBright) < 20 &&
         std::abs(mean_luma(picture, kPatternWidth / 2 + 8, kPatternWidth) - kDark) < 20;
}

// Pushes 10 ms of the sine every 10 ms and the pattern every 30 ms until destroyed (or
// `seconds` ran out).
class Feeder {
 public:
  Feeder(std::shared_ptr<LocalAudioSource> voice, std::shared_ptr<LocalVideoSource> camera, int seconds = 30)
      : thread_([this, voice, camera, seconds] {
          const auto picture = pattern();
          std::vector<std::int16_t> frame(kAudioFrameSamples);
          std::size_t t = 0;
          auto next = std::chrono::steady_clock::now();
          for (int tick = 0; tick < seconds * 100 && running_; ++tick) {
            for (auto& sample : frame) {
              sample = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(t++) / kAudioSampleRate));
            }
            if (voice) voice->push(frame);
            if (camera && tick % 3 == 0) camera->push(picture);
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~Feeder() {
    running_ = false;
    thread_.join();
  }

 private:
  std::atomic<bool> running_ = true;
  std::thread thread_;
};

// What a reader took from a remote audio and video stream.
struct Received {
  std::vector<std::int16_t> heard;  // the last second
  std::optional<I420Picture> seen;  // the last picture
  std::uint64_t audio_frames = 0;
  std::uint64_t pictures = 0;

  void take(RemoteAudioStream* audio, RemoteVideoStream* video) {
    if (audio) {
      while (auto frame = audio->try_pop()) {
        ++audio_frames;
        heard.insert(heard.end(), frame->samples.begin(), frame->samples.end());
        if (heard.size() > static_cast<std::size_t>(kAudioSampleRate)) heard.erase(heard.begin(), heard.end() - kAudioSampleRate);
      }
    }
    if (video) {
      while (auto picture = video->try_pop()) {
        ++pictures;
        seen = std::move(*picture);
      }
    }
  }
};

}  // namespace venlox::livekit::testing
