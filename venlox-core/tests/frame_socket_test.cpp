// Video frames to the page: the frame message layout, newest-frame-wins per track among a
// bounded number of tracks (a stalled page holds no more, and gets the newest when it reads
// again), malformed messages dropped, and the socket route with its token check and the library's upgrade
// checks, fed by a synthetic producer.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/beast/websocket.hpp>

#include "media_server_fixture.hpp"
#include "venlox/core/media_server/frame_hub.hpp"

// Named, not anonymous: the test program compiles its sources in units.
namespace frame_socket_test_cases {

namespace vc = venlox::crypto;
namespace websocket = boost::beast::websocket;
using namespace venlox::core;
using namespace venlox::core::testing;

FrameMessage shared(std::vector<std::uint8_t> bytes) { return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)); }

FrameMessage frame_of(const std::string& key, std::int64_t stamp) {
  const vc::Bytes y{1, 2, 3, 4}, u{5}, v{6};
  return shared(encode_video_frame(key, 2, 2, stamp, I420Planes{y, u, v, 2, 1, 1}));
}

std::int64_t stamp_of(const std::vector<std::uint8_t>& message) {
  const std::uint32_t k = message[0] | message[1] << 8;
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= std::uint64_t{message[24 + k + i]} << (8 * i);
  return static_cast<std::int64_t>(value);
}

TEST(frame_socket, ATwoByTwoFrameIsThirtyNineBytesLaidOutInOrder) {
  const vc::Bytes y{10, 11, 12, 13}, u{20}, v{30};
  const auto message = encode_video_frame("k", 2, 2, -2, I420Planes{y, u, v, 2, 1, 1});
  const std::vector<std::uint8_t> expected{1, 0, 0, 0, 'k', 2, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0,
                                           0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 10, 11, 12, 13, 20, 30};
  EXPECT_EQ(message, expected);
}

TEST(frame_socket, AnOddHeightGivesChromaPlanesOfHalfTheRowsRoundedUp) {
  const vc::Bytes y(4 * 3, 1), u(2 * 2, 2), v(2 * 2, 3);
  const auto message = encode_video_frame("cam", 4, 3, 0, I420Planes{y, u, v, 4, 2, 2});
  ASSERT_EQ(message.size(), 32u + 3 + 12 + 4 + 4);
  EXPECT_EQ(std::vector<std::uint8_t>(message.end() - 8, message.end()), (std::vector<std::uint8_t>{2, 2, 2, 2, 3, 3, 3, 3}));
  // A plane shorter than its rows is padded, never read past.
  const auto padded = encode_video_frame("cam", 4, 3, 0, I420Planes{y, vc::Bytes{9}, v, 4, 2, 2});
  ASSERT_EQ(padded.size(), message.size());
  EXPECT_EQ(std::vector<std::uint8_t>(padded.end() - 8, padded.end() - 4), (std::vector<std::uint8_t>{9, 0, 0, 0}));
}

TEST(frame_socket, ASubscriptionKeepsOnlyTheNewestUnsentFramePerTrack) {
  asio::io_context io;
  FrameHub hub;
  auto subscriber = std::make_shared<FrameSubscriber>(io.get_executor());
  hub.subscribe(subscriber);
  publish_frame(hub, frame_of("a", 1));
  publish_frame(hub, frame_of("a", 2));
  publish_frame(hub, frame_of("b", 3));
  auto taken = subscriber->take_all();
  ASSERT_EQ(taken.size(), 2u);
  std::vector<std::int64_t> stamps{stamp_of(*taken[0]), stamp_of(*taken[1])};
  std::sort(stamps.begin(), stamps.end());
  EXPECT_EQ(stamps, (std::vector<std::int64_t>{2, 3}));
  EXPECT_TRUE(subscriber->take_all().empty());

  // Malformed messages reach nobody: too short, a key longer than the message, a key that
  // is not UTF-8.
  publish_frame(hub, shared({1, 0, 0}));
  publish_frame(hub, shared({9, 0, 0, 0, 'a', 'b'}));
  publish_frame(hub, shared({1, 0, 0, 0, 0xFF}));
  EXPECT_TRUE(subscriber->take_all().empty());
  hub.unsubscribe(subscriber.get());
  publish_frame(hub, frame_of("a", 4));
  EXPECT_TRUE(subscriber->take_all().empty());
}

// A page that stopped reading: whatever is offered, a subscription holds one frame of each of
// at most kFramePendingTracks tracks, the newest of each, and counts what it dropped.
TEST(frame_socket, AStalledReaderHoldsTheNewestFrameOfABoundedNumberOfTracks) {
  asio::io_context io;
  FrameSubscriber subscriber(io.get_executor());
  std::size_t most_pending = 0;
  for (int stamp = 1; stamp <= 300; ++stamp) {
    subscriber.offer(std::string(1, static_cast<char>('a' + stamp % 3)), frame_of("x", stamp));
    most_pending = std::max(most_pending, subscriber.pending());
  }
  EXPECT_EQ(most_pending, 3u);
  EXPECT_EQ(subscriber.dropped(), 297u);
  std::vector<std::int64_t> stamps;
  for (const auto& message : subscriber.take_all()) stamps.push_back(stamp_of(*message));
  std::sort(stamps.begin(), stamps.end());
  EXPECT_EQ(stamps, (std::vector<std::int64_t>{298, 299, 300}));

  // Tracks that came and went (a camera republished again and again) while the page did not
  // read: only the ones offered last wait.
  const int tracks = static_cast<int>(kFramePendingTracks) + 24;
  for (int track = 0; track < tracks; ++track) {
    subscriber.offer("track-" + std::to_string(track), frame_of("x", 1000 + track));
    most_pending = std::max(most_pending, subscriber.pending());
  }
  EXPECT_EQ(most_pending, kFramePendingTracks);
  EXPECT_EQ(subscriber.dropped(), 297u + 24u);
  stamps.clear();
  for (const auto& message : subscriber.take_all()) stamps.push_back(stamp_of(*message));
  std::sort(stamps.begin(), stamps.end());
  std::vector<std::int64_t> newest;
  for (int track = 24; track < tracks; ++track) newest.push_back(1000 + track);
  EXPECT_EQ(stamps, newest);
  EXPECT_EQ(subscriber.pending(), 0u);
}

class frame_socket_route : public MediaServerFixture {
 protected:
  websocket::stream<tcp::socket> open_socket(const std::string& token, websocket::response_type* answer = nullptr) {
    websocket::stream<tcp::socket> socket(connect());
    websocket::response_type response;
    beast::error_code error;
    socket.handshake(response, host(), "/ws/screenshare/" + token, error);
    if (answer) *answer = response;
    last_error_ = error;
    return socket;
  }
  std::shared_ptr<FrameHub> hub() { return media_server_slots(*state_)->video_sinks; }
  // The pumps subscribe once the upgrade is done, a moment after the client sees it.
  bool wait_for_subscribers(std::size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (hub()->subscribers().size() == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::vector<std::uint8_t> receive(websocket::stream<tcp::socket>& socket) {
    beast::flat_buffer buffer;
    socket.read(buffer);
    EXPECT_TRUE(socket.got_binary());
    const auto data = static_cast<const std::uint8_t*>(buffer.data().data());
    return std::vector<std::uint8_t>(data, data + buffer.size());
  }
};

TEST_F(frame_socket_route, TwoSocketsEachReceiveEveryPublishedFrame) {
  auto first = open_socket(token_);
  ASSERT_FALSE(last_error_) << last_error_.message();
  auto second = open_socket(token_);
  ASSERT_FALSE(last_error_) << last_error_.message();
  ASSERT_TRUE(wait_for_subscribers(2));
  const auto message = frame_of("__local_preview__", 77);
  publish_frame(*hub(), message);
  EXPECT_EQ(receive(first), *message);
  EXPECT_EQ(receive(second), *message);
  publish_frame(*hub(), frame_of("remote", 78));
  EXPECT_EQ(stamp_of(receive(first)), 78);
  EXPECT_EQ(stamp_of(receive(second)), 78);

  // A socket the page went away from is dropped at the next frame it fails to take. (The
  // pump never reads, so a closing handshake would get no answer: the page just leaves.)
  first.next_layer().close();
  for (int i = 0; i < 2000 && hub()->subscribers().size() > 1; ++i) {
    publish_frame(*hub(), frame_of("remote", 79));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(hub()->subscribers().size(), 1u);
}

// A page that does not read while large frames pour in: the socket's buffers fill, the pump
// waits, and the subscription keeps no more than the newest frame per track; once the page
// reads again, each track's frames arrive in order and end with the newest one published.
TEST_F(frame_socket_route, AStalledPageGetsTheNewestFrameOfEachTrackWhenItReadsAgain) {
  auto socket = open_socket(token_);
  ASSERT_FALSE(last_error_) << last_error_.message();
  ASSERT_TRUE(wait_for_subscribers(1));
  const auto subscriber = hub()->subscribers().front();
  const vc::Bytes y(640 * 480, 7), chroma(320 * 240, 8);
  const auto big_frame = [&](const std::string& key, std::int64_t stamp) {
    return shared(encode_video_frame(key, 640, 480, stamp, I420Planes{y, chroma, chroma, 640, 320, 320}));
  };
  const std::vector<std::string> keys{"camera", "screen"};
  constexpr int kPerTrack = 200;  // 90 MB a track if it all queued, far beyond the sockets' buffers
  std::size_t most_pending = 0;
  for (int stamp = 1; stamp <= kPerTrack; ++stamp) {
    for (const auto& key : keys) publish_frame(*hub(), big_frame(key, stamp));
    most_pending = std::max(most_pending, subscriber->pending());
  }
  EXPECT_LE(most_pending, keys.size());
  EXPECT_GT(subscriber->dropped(), 0u) << "the page read nothing, so frames were dropped";

  // Reading again: a bounded wait for each track's newest frame.
  timeval limit{.tv_sec = 20, .tv_usec = 0};
  ASSERT_EQ(::setsockopt(socket.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  std::map<std::string, std::int64_t> last_stamp;
  std::size_t received = 0;
  while (last_stamp["camera"] != kPerTrack || last_stamp["screen"] != kPerTrack) {
    beast::flat_buffer buffer;
    beast::error_code error;
    socket.read(buffer, error);
    ASSERT_FALSE(error) << error.message() << " before the newest frames came";
    const auto data = static_cast<const std::uint8_t*>(buffer.data().data());
    const std::vector<std::uint8_t> message(data, data + buffer.size());
    const std::uint32_t k = message[0];
    const std::string key(message.begin() + 4, message.begin() + 4 + k);
    const std::int64_t stamp = stamp_of(message);
    EXPECT_GT(stamp, last_stamp[key]) << key << " out of order";
    last_stamp[key] = stamp;
    ++received;
  }
  EXPECT_LT(received, keys.size() * kPerTrack);
}

// An idle socket waits for frames that may never come; a stop must still end it, close it
// and let the session go.
TEST_F(frame_socket_route, AStopEndsAnIdleSocketAndLetsTheSessionGo) {
  auto socket = open_socket(token_);
  ASSERT_FALSE(last_error_) << last_error_.message();
  ASSERT_TRUE(wait_for_subscribers(1));
  const auto sinks = hub();
  stop_media_server(*state_);
  for (int i = 0; i < 2000 && !sinks->subscribers().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(sinks->subscribers().empty()) << "the pump outlived the stop";
  beast::flat_buffer buffer;
  beast::error_code closed;
  socket.read(buffer, closed);
  EXPECT_TRUE(closed);

  const std::weak_ptr<AppState> session = state_;
  state_.reset();
  for (int i = 0; i < 2000 && !session.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(session.expired()) << "something still holds the session";
}

TEST_F(frame_socket_route, TheTokenOfAnEarlierUnlockIsRefusedWithoutAnUpgrade) {
  const std::string old_token = token_;
  unlock();
  websocket::response_type answer;
  open_socket(old_token, &answer);
  EXPECT_TRUE(last_error_);
  EXPECT_EQ(answer.result_int(), 403);
  lock();
  open_socket(token_, &answer);
  EXPECT_EQ(answer.result_int(), 403);
  EXPECT_TRUE(hub()->subscribers().empty());
}

TEST_F(frame_socket_route, ThePlainRequestIsRefusedAndNoSubprotocolIsChosen) {
  EXPECT_EQ(get("/ws/screenshare/" + token_).result_int() / 100, 4);
  websocket::stream<tcp::socket> socket(connect());
  socket.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.set(http::field::sec_websocket_protocol, "frames"); }));
  websocket::response_type answer;
  beast::error_code error;
  socket.handshake(answer, host(), "/ws/screenshare/" + token_, error);
  EXPECT_EQ(answer.result_int(), 101);
  EXPECT_EQ(answer.count(http::field::sec_websocket_protocol), 0u);
}

// A page of any other origin may know the address (a link, a guess) but never gets frames:
// the upgrade is refused before any token or socket is looked at.
TEST_F(frame_socket_route, OnlyTheWindowsOriginOrNoneUpgrades) {
  const struct {
    const char* origin;
    bool upgrades;
  } cases[] = {{"venlox-app://localhost", true}, {nullptr, true}, {"http://127.0.0.1:8000", false},
               {"https://example.com", false},  {"null", false}, {"venlox-app://localhost.example", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin ? c.origin : "(none)");
    websocket::stream<tcp::socket> socket(connect());
    const std::optional<std::string> origin = c.origin ? std::optional<std::string>(c.origin) : std::nullopt;
    socket.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
      if (origin) request.set(http::field::origin, *origin);
    }));
    websocket::response_type answer;
    beast::error_code error;
    socket.handshake(answer, host(), "/ws/screenshare/" + token_, error);
    EXPECT_EQ(answer.result_int(), c.upgrades ? 101u : 403u);
    EXPECT_EQ(!error, c.upgrades);
  }
  // And a Host other than the server's own address, as a rebound name would send.
  websocket::stream<tcp::socket> rebound(connect());
  websocket::response_type answer;
  beast::error_code error;
  rebound.handshake(answer, "attacker.example:" + std::to_string(port_), "/ws/screenshare/" + token_, error);
  EXPECT_EQ(answer.result_int(), 421u);
  ASSERT_TRUE(wait_for_subscribers(2)) << "the two upgraded sockets, and only they";
}

}  // namespace frame_socket_test_cases
