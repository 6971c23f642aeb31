// Media between two peer connections of this process on loopback, with the frame cryptor on
// every sender and receiver: the pushed sine and picture come out of the far side's sinks
// when both hold the same key, and nothing decodes when they do not.
#include <atomic>
#include <mutex>
#include <cmath>
#include <numbers>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "media_signals.hpp"
#include "rtc_peer.hpp"
#include "venlox/livekit/media.hpp"

namespace venlox::livekit {
namespace {

using detail::RtcPeer;

using testing::Feeder;
using testing::looks_like_pattern;
using testing::Received;
using testing::tone_share;
using testing::typical_tone_share;

struct Outcome : Received {
  std::vector<CryptorState> receiver_states;
  std::vector<CryptorState> sender_states;
};

// A sends a 440 Hz sine and the pattern for about three seconds; B takes what arrives.
// `sender_slot`/`sender_key` and `receiver_slot`/`receiver_key` fill the two key rings.
Outcome exchange(int sender_slot, crypto::Bytes sender_key, int receiver_slot, crypto::Bytes receiver_key) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  auto strand = boost::asio::make_strand(io);
  auto a_keys = KeyProvider::create({}).value();
  auto b_keys = KeyProvider::create({}).value();
  EXPECT_TRUE(a_keys->set_shared_key(sender_slot, sender_key));
  EXPECT_TRUE(b_keys->set_shared_key(receiver_slot, receiver_key));

  Outcome out;
  std::shared_ptr<RtcPeer> a, b;
  std::shared_ptr<RemoteAudioStream> heard;
  std::shared_ptr<RemoteVideoStream> seen;
  detail::PeerEvents a_events, b_events;
  a_events.candidate = [&](std::string json) { b->add_candidate(json); };
  b_events.candidate = [&](std::string json) { a->add_candidate(json); };
  a_events.cryptor_state = [&](bool, std::string, CryptorState state) { out.sender_states.push_back(state); };
  b_events.cryptor_state = [&](bool, std::string, CryptorState state) { out.receiver_states.push_back(state); };
  std::mutex streams_lock;  // the streams appear on the peers' thread, the reader is this one
  b_events.track = [&](detail::RemoteTrack track) {
    std::lock_guard guard(streams_lock);
    if (track.video) {
      seen = std::make_shared<RemoteVideoStream>(kRemoteVideoQueueFrames);
      EXPECT_TRUE(b->receive_video(track.mid, seen));
    } else {
      heard = std::make_shared<RemoteAudioStream>(kRemoteAudioQueueFrames);
      EXPECT_TRUE(b->receive_audio(track.mid, heard));
    }
  };
  a = detail::create_rtc_peer(strand, true, {}, a_events, a_keys).value();
  b = detail::create_rtc_peer(strand, true, {}, b_events, b_keys).value();

  auto voice = LocalAudioSource::create();
  auto camera = LocalVideoSource::create();
  boost::asio::post(strand, [&] {
    detail::SendTrackOptions audio{"mic", {"PA_a"}, VideoCodec::vp8, std::nullopt, std::nullopt};
    detail::SendTrackOptions video{"cam", {"PA_a"}, VideoCodec::vp8, std::nullopt, std::nullopt};
    auto sent_audio = a->add_audio_track(*voice, audio);
    auto sent_video = a->add_video_track(*camera, false, video);
    ASSERT_TRUE(sent_audio && sent_video);
    ASSERT_TRUE(sent_audio->cryptor && sent_video->cryptor);
    sent_audio->cryptor->set_key_index(sender_slot);
    sent_video->cryptor->set_key_index(sender_slot);
    a->offer([&](std::expected<std::string, std::string> offer) {
      ASSERT_TRUE(offer) << offer.error();
      b->answer_offer(*offer, [&](std::expected<std::string, std::string> answer) {
        ASSERT_TRUE(answer) << answer.error();
        a->accept_answer(*answer, [](std::expected<std::string, std::string> set) { ASSERT_TRUE(set) << set.error(); });
      });
    });
  });
  std::thread rtc_loop([&] { io.run(); });

  {
    // Meanwhile B's reader keeps the last second of sound and the last picture.
    Feeder feeding(voice, camera, 4);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3200);
    while (std::chrono::steady_clock::now() < until) {
      std::shared_ptr<RemoteAudioStream> audio;
      std::shared_ptr<RemoteVideoStream> video;
      {
        std::lock_guard guard(streams_lock);
        audio = heard;
        video = seen;
      }
      out.take(audio.get(), video.get());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  boost::asio::post(strand, [&] {
    a->close();
    b->close();
    work.reset();
  });
  rtc_loop.join();
  return out;
}

bool contains(const std::vector<CryptorState>& states, CryptorState wanted) {
  return std::find(states.begin(), states.end(), wanted) != states.end();
}

TEST(PeerMedia, EqualKeysCarrySineAndPictureSealed) {
  const auto out = exchange(2, crypto::Bytes(32, 0x42), 2, crypto::Bytes(32, 0x42));
  ASSERT_GE(out.heard.size(), static_cast<std::size_t>(kAudioSampleRate / 2)) << "half a second of sound at least";
  EXPECT_GT(typical_tone_share(out.heard, 440), 0.8) << "the sine is what is heard";
  EXPECT_LT(tone_share(out.heard, 1000), 0.05);
  ASSERT_TRUE(out.seen.has_value());
  EXPECT_TRUE(looks_like_pattern(*out.seen));
  EXPECT_TRUE(contains(out.receiver_states, CryptorState::Ok));
  EXPECT_TRUE(contains(out.sender_states, CryptorState::Ok));
  EXPECT_FALSE(contains(out.receiver_states, CryptorState::DecryptionFailed));
}

TEST(PeerMedia, ReceiverWithoutTheKeyDecodesNothing) {
  struct Case {
    const char* name;
    int receiver_slot;
    crypto::Bytes receiver_key;
    CryptorState reported;
  };
  const Case cases[] = {
      {"other bytes in the same slot", 2, crypto::Bytes(32, 0x43), CryptorState::DecryptionFailed},
      {"the key in another slot", 5, crypto::Bytes(32, 0x42), CryptorState::MissingKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = exchange(2, crypto::Bytes(32, 0x42), c.receiver_slot, c.receiver_key);
    EXPECT_TRUE(contains(out.receiver_states, c.reported));
    EXPECT_FALSE(contains(out.receiver_states, CryptorState::Ok));
    EXPECT_FALSE(out.seen.has_value()) << "no picture decodes";
    // The playout keeps pulling: what arrives is concealment, never the sine.
    EXPECT_LT(out.heard.empty() ? 0.0 : tone_share(out.heard, 440), 0.2);
  }
}

// A connection whose owner lets go of it while an offer is being made, closed first or not:
// it is closed and gone right there, on the owner's thread. WebRTC finishes the offer later on
// a thread of its own; were the connection kept alive by what WebRTC holds, it would negotiate
// on for nobody, post to an executor that may be gone by then, and be destroyed from inside
// WebRTC's own callback.
TEST(PeerLifetime, LetGoWithAnOfferUnderWayIsGoneAtOnce) {
  for (const bool closed_first : {true, false}) {
    SCOPED_TRACE(closed_first ? "closed, then let go" : "let go without closing");
    for (int round = 0; round < 10; ++round) {
      boost::asio::io_context io;
      auto strand = boost::asio::make_strand(io);
      auto held = std::make_shared<int>(round);
      std::weak_ptr<int> events_alive = held;
      std::atomic<int> called_back = 0;
      detail::PeerEvents events;
      events.candidate = [held, &called_back](std::string) { ++called_back; };
      events.failed = [held, &called_back] { ++called_back; };
      held.reset();
      std::optional<bool> gone_at_once;
      boost::asio::post(strand, [&] {
        auto peer = detail::create_rtc_peer(strand, true, {}, std::move(events)).value();
        ASSERT_TRUE(peer->open_data_channels());
        peer->offer([&](std::expected<std::string, std::string>) { ++called_back; });
        if (closed_first) peer->close();
        peer.reset();
        gone_at_once = events_alive.expired();
      });
      io.run();
      ASSERT_EQ(gone_at_once, std::optional<bool>(true)) << "round " << round << ": the connection outlived its owner";
      EXPECT_EQ(called_back.load(), 0) << "a connection let go of calls nothing back";
    }
  }
}

TEST(RemoteFrameQueue, DropsTheOldestAndWakesAReaderOnClose) {
  RemoteAudioStream queue(kRemoteAudioQueueFrames);
  for (std::int16_t i = 0; i < 13; ++i) queue.push(AudioFrame{{i}});
  EXPECT_EQ(queue.dropped(), 3u);
  std::vector<std::int16_t> firsts;
  while (auto frame = queue.try_pop()) firsts.push_back(frame->samples.front());
  ASSERT_EQ(firsts.size(), kRemoteAudioQueueFrames);
  EXPECT_EQ(firsts.front(), 3) << "the three oldest went";
  EXPECT_EQ(firsts.back(), 12);

  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    queue.close();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(queue.pop_for(std::chrono::seconds(20)).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "close woke the reader";
  closer.join();
  queue.push(AudioFrame{{1}});
  EXPECT_FALSE(queue.try_pop().has_value()) << "a closed queue takes nothing more";
}

// The reader's hook runs after each frame is in and at the close, outside the queue's lock:
// a hook that reads the queue again finds the frame it was called for.
TEST(RemoteFrameQueue, ItsHookSeesEachFrameInAndTheClose) {
  RemoteAudioStream queue(kRemoteAudioQueueFrames);
  std::vector<std::uint64_t> pushed_at_call;
  std::vector<bool> closed_at_call;
  queue.set_on_push(std::make_shared<const std::function<void()>>([&] {
    pushed_at_call.push_back(queue.pushed());
    closed_at_call.push_back(queue.closed());
  }));
  queue.push(AudioFrame{{1}});
  queue.push(AudioFrame{{2}});
  queue.close();
  EXPECT_EQ(pushed_at_call, (std::vector<std::uint64_t>{1, 2, 2}));
  EXPECT_EQ(closed_at_call, (std::vector<bool>{false, false, true}));
  queue.set_on_push(nullptr);
  queue.push(AudioFrame{{3}});
  EXPECT_EQ(pushed_at_call.size(), 3u) << "a closed queue takes nothing and calls nobody";
}

TEST(MediaEngine, CodecsOfThisBuild) {
  const auto audio = detail::sendable_codecs(false);
  const auto video = detail::sendable_codecs(true);
  const auto joined = [](const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += n + " ";
    return out;
  };
  EXPECT_NE(std::find(audio.begin(), audio.end(), "opus"), audio.end()) << joined(audio);
  for (const char* name : {"VP8", "VP9"}) EXPECT_NE(std::find(video.begin(), video.end(), name), video.end()) << name << " in " << joined(video);
  const std::pair<VideoCodec, VideoCodec> asked[] = {
      {VideoCodec::vp8, VideoCodec::vp8}, {VideoCodec::vp9, VideoCodec::vp9},
      {VideoCodec::av1, VideoCodec::vp8}, {VideoCodec::h265, VideoCodec::vp8}};
  for (const auto& [wanted, published] : asked) {
    EXPECT_EQ(video_codec_name(detail::encodable_codec(wanted)), video_codec_name(published)) << video_codec_name(wanted);
  }
  const bool h264 = std::find(video.begin(), video.end(), "H264") != video.end();
  EXPECT_EQ(detail::encodable_codec(VideoCodec::h264), h264 ? VideoCodec::h264 : VideoCodec::vp8);
}

}  // namespace
}  // namespace venlox::livekit
