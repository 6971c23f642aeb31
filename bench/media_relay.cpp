// One-way latency of media through the testbed's room server on loopback: alice publishes a
// 720p30 VP8 track and an Opus track, sealed end to end, to three subscribers for ten
// seconds. Each picture carries its number in a row of black and white blocks, so a
// subscriber's decoded picture says when it was pushed; every half second the sound has a
// 10 ms burst after silence, and a subscriber notes when the burst's frame comes out of its
// queue. Prints p50, p99 and the worst case per kind. Goal: p99 under 50 ms.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sfu_process.hpp"
#include "venlox/livekit/room.hpp"

namespace asio = boost::asio;
using namespace venlox::livekit;
using Clock = std::chrono::steady_clock;

namespace {

// Measures how long pictures and sound take from a publisher's push to a subscriber's queue. main
// runs one coroutine that joins the rooms, starts a feeder thread and then two reader threads per
// subscriber. The feeder notes the time of each push in the shared Timings before it pushes, and
// the readers look up that time when something arrives and store the difference. Clearing one
// atomic flag ends the threads, which are joined before the rooms are left and the results are
// printed.
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kSubscribers = 3;
constexpr int kSeconds = 10;
constexpr int kBits = 16;  // picture numbers 0 to 65535
// 1280 / 16 = 80, so the sixteen blocks fill the row exactly and each is 80 pixels square.
constexpr int kBlock = kWidth / kBits;

// Writes the lowest bit leftmost: number 5 gives white blocks at positions 0 and 2 and black ones
// elsewhere. All sixteen blocks are rewritten each time, so a reused picture keeps nothing of its
// last number. The indexing needs a luma plane whose rows are exactly kWidth bytes apart.
void stamp(I420Picture& picture, int number) {
  for (int bit = 0; bit < kBits; ++bit) {
    const std::uint8_t luma = (number >> bit) & 1 ? 235 : 16;
    for (int row = 0; row < kBlock; ++row) {
      std::fill_n(picture.y.begin() + row * kWidth + bit * kBlock, kBlock, luma);
    }
  }
}

// The number a picture carries, read from the middle of each block; none for another size.
std::optional<int> number_of(const I420Picture& picture) {
  if (picture.width != kWidth || picture.height != kHeight) return std::nullopt;
  int number = 0;
  for (int bit = 0; bit < kBits; ++bit) {
    int sum = 0, count = 0;
    // Rows and columns 20 to 59 of each 80-pixel block are read, 1600 samples, which keeps clear
    // of edges that lossy coding smears into the neighbouring block.
    for (int row = kBlock / 4; row < 3 * kBlock / 4; ++row) {
      for (int col = bit * kBlock + kBlock / 4; col < bit * kBlock + 3 * kBlock / 4; ++col) {
        sum += picture.y[static_cast<std::size_t>(row * kWidth + col)];
        ++count;
      }
    }
    // 125 lies about halfway between the stamped levels 16 and 235, so coding noise has to shift a
    // block's mean by some 110 steps to flip a bit.
    if (sum / count > 125) number |= 1 << bit;
  }
  return number;
}

// An empty frame gives 0 / 0, which is NaN and compares false with the loudness threshold, so it
// counts as silence.
double rms(const std::vector<std::int16_t>& samples) {
  double sum = 0;
  for (const auto s : samples) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

// Shared by the feeder and all readers, who hold the lock for each access. main reads it without
// the lock, but only after the pool is joined.
struct Timings {
  std::mutex lock;
  std::map<int, Clock::time_point> pictures_pushed;  // by number
  // Appended by the feeder alone in time order, which the binary search in the sound reader relies
  // on.
  std::vector<Clock::time_point> bursts_pushed;
  std::vector<double> video_ms;
  std::vector<double> audio_ms;
};

RoomOptions options_for(const testing::SfuProcess& sfu) {
  RoomOptions options;
  options.signal = sfu.signal_options();
  options.loopback_only = true;
  // Each participant gets its own provider but the same key at index 0, so the subscribers can
  // open what alice seals.
  options.key_provider = KeyProvider::create({}).value();
  (void)options.key_provider->set_shared_key(0, venlox::crypto::Bytes(32, 0x5A));
  return options;
}

// Takes the server and the timings by reference; both must outlive the coroutine, which main
// ensures by joining the pool before they go out of scope.
asio::awaitable<void> measure(asio::any_io_executor ex, const testing::SfuProcess& sfu, Timings& timings) {
  auto connecting = Room::connect(ex, sfu.url(), sfu.token("relay-bench", "alice", "voice"), options_for(sfu));
  auto joined = co_await std::move(connecting);
  if (!joined) throw std::runtime_error("alice could not join: " + joined.error().text);
  auto alice = *joined;
  std::vector<std::shared_ptr<Room>> subscribers;
  for (int i = 0; i < kSubscribers; ++i) {
    auto joining = Room::connect(ex, sfu.url(), sfu.token("relay-bench", "sub-" + std::to_string(i), "voice"), options_for(sfu));
    auto subscriber = co_await std::move(joining);
    if (!subscriber) throw std::runtime_error("a subscriber could not join: " + subscriber.error().text);
    subscribers.push_back(*subscriber);
  }
  auto voice = LocalAudioSource::create();
  auto camera = LocalVideoSource::create();
  PublishOptions video_options{.name = "cam", .source = TrackSource::camera, .max_bitrate = 2'500'000, .max_framerate = 30};
  auto publishing_video = alice->publish_video(camera, video_options);
  auto video = co_await std::move(publishing_video);
  auto publishing_audio = alice->publish_audio(voice, PublishOptions{.name = "mic", .source = TrackSource::microphone});
  auto audio = co_await std::move(publishing_audio);
  if (!video || !audio) throw std::runtime_error("alice could not publish");

  std::atomic<bool> running = true;
  // Alice's capture: 10 ms of sound each tick, a picture every third.
  std::thread feeder([&] {
    auto picture = blank_picture(kWidth, kHeight);
    std::vector<std::int16_t> sound(kAudioFrameSamples);
    auto next = Clock::now();
    // The cap is (10 + 5) * 100 = 1500 ticks, or 15 seconds, so picture numbers stay below 500 and
    // never wrap within the 16 bits.
    for (int tick = 0; running && tick < (kSeconds + 5) * 100; ++tick) {
      const bool burst = tick % 50 == 0;
      for (std::size_t i = 0; i < sound.size(); ++i) {
        // A 1 kHz tone of amplitude 12000 has an RMS of about 8500, far above the readers'
        // threshold of 2000.
        sound[i] = burst ? static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(i) / kAudioSampleRate)) : 0;
      }
      {
        // The time is stored before the push, so a reader cannot meet a burst that has no entry
        // yet, and the cost of the push counts as latency.
        std::lock_guard guard(timings.lock);
        if (burst) timings.bursts_pushed.push_back(Clock::now());
      }
      voice->push(sound);
      if (tick % 3 == 0) {
        const int number = tick / 3;
        stamp(picture, number);
        {
          std::lock_guard guard(timings.lock);
          timings.pictures_pushed[number] = Clock::now();
        }
        camera->push(picture);
      }
      // The deadline advances by a fixed step instead of from the current time, so a late wake-up
      // does not add up to drift.
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  });

  // Wait for every subscriber's streams, then give each its own readers.
  asio::steady_timer pause(ex);
  // Waits at most 500 * 20 ms, 10 seconds, for the tracks to appear.
  for (int i = 0; i < 500; ++i) {
    const bool all = std::all_of(subscribers.begin(), subscribers.end(), [&](const auto& s) {
      return s->remote_video(video->sid) && s->remote_audio(audio->sid);
    });
    if (all) break;
    pause.expires_after(std::chrono::milliseconds(20));
    co_await pause.async_wait(asio::use_awaitable);
  }
  const auto measure_from = Clock::now() + std::chrono::seconds(2);  // past the first key frame and jitter settling
  std::vector<std::thread> readers;
  for (const auto& subscriber : subscribers) {
    auto pictures = subscriber->remote_video(video->sid);
    auto sound = subscriber->remote_audio(audio->sid);
    if (!pictures || !sound) throw std::runtime_error("a subscriber did not receive both tracks");
    // The stream is captured by copy because the local variable ends with this loop pass, while
    // the thread runs on. What is captured by reference lives until the joins below.
    readers.emplace_back([&, pictures] {
      while (running) {
        // The timeout lets the thread notice a cleared flag within about 50 ms even when no
        // pictures come.
        auto picture = pictures->pop_for(std::chrono::milliseconds(50));
        if (!picture) continue;
        // Taken before the number is decoded and the lock awaited, so neither adds to the latency.
        const auto arrived = Clock::now();
        const auto number = number_of(*picture);
        std::lock_guard guard(timings.lock);
        const auto pushed = number ? timings.pictures_pushed.find(*number) : timings.pictures_pushed.end();
        if (arrived < measure_from || pushed == timings.pictures_pushed.end()) continue;
        timings.video_ms.push_back(std::chrono::duration<double, std::milli>(arrived - pushed->second).count());
      }
    });
    readers.emplace_back([&, sound] {
      bool loud = false;
      while (running) {
        auto frame = sound->pop_for(std::chrono::milliseconds(50));
        if (!frame) continue;
        const auto arrived = Clock::now();
        const bool now_loud = rms(frame->samples) > 2000;
        // Only the change from quiet to loud counts, so a burst spread over several decoded frames
        // gives one sample.
        if (now_loud && !loud && arrived >= measure_from) {
          std::lock_guard guard(timings.lock);
          // The burst this onset belongs to: the latest pushed before it arrived.
          const auto before = std::upper_bound(timings.bursts_pushed.begin(), timings.bursts_pushed.end(), arrived);
          // If no burst was pushed before this arrival, there is nothing to measure from. The
          // pairing assumes a latency below the 500 ms between bursts.
          if (before != timings.bursts_pushed.begin()) {
            timings.audio_ms.push_back(std::chrono::duration<double, std::milli>(arrived - *std::prev(before)).count());
          }
        }
        loud = now_loud;
      }
    });
  }
  // Two seconds of settling, whose arrivals the readers drop, and ten that are measured.
  pause.expires_after(std::chrono::seconds(kSeconds + 2));
  co_await pause.async_wait(asio::use_awaitable);
  // Must come before the joins, since the readers loop for as long as the flag is set.
  running = false;
  feeder.join();
  for (auto& reader : readers) reader.join();
  for (auto& subscriber : subscribers) {
    auto leaving = subscriber->leave();
    co_await std::move(leaving);
  }
  auto leaving = alice->leave();
  co_await std::move(leaving);
}

// Takes the nearest rank of an ascending, non-empty list: with 11 samples, p = 0.5 gives 5.5, cut
// to index 5, the middle one. On an empty list size() - 1 would wrap around, so report returns
// before calling this.
double percentile(const std::vector<double>& sorted, double p) {
  const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

void report(const char* what, std::vector<double> millis) {
  if (millis.empty()) {
    std::printf("media_relay: %s: nothing arrived\n", what);
    return;
  }
  std::sort(millis.begin(), millis.end());
  std::printf("media_relay: %s, %zu samples over %d subscribers: one-way latency p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
              what, millis.size(), kSubscribers, percentile(millis, 0.50), percentile(millis, 0.99), millis.back());
}

}  // namespace

int main() {
  testing::SfuProcess sfu;
  asio::thread_pool pool(3);
  Timings timings;
  std::exception_ptr failure;
  asio::co_spawn(pool, measure(pool.get_executor(), sfu, timings), [&](std::exception_ptr e) { failure = e; });
  // Returns once the coroutine has ended and its handler has run, so failure and timings can be
  // read without a lock.
  pool.join();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "media_relay: %s\n", e.what());
      return 1;
    }
  }
  report("720p30 VP8 pictures", timings.video_ms);
  report("Opus bursts", timings.audio_ms);
  return 0;
}
