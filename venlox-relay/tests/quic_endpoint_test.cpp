// The QUIC endpoint in both roles on loopback, as relays use it: one Retry before any
// state, pinned server certificates, echo of a large stream, the per-connection stream
// limits, and refusal before the handshake.
#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <ngtcp2/ngtcp2.h>

#include "quic_harness.hpp"

namespace venlox::relay {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using testing::QuicPair;

TEST(RelayQuicEndpoint, RetryFirstThenTenMebibyteEchoIntact) {
  // 99 marks a callback that never ran. Starting from zero, the check for no finished handshakes
  // would pass without anything having been observed.
  std::atomic<std::uint64_t> retries_at_admission{99};
  std::atomic<std::uint64_t> handshakes_at_admission{99};
  // The admission callback is handed to the constructor of the very object it needs to look at. It
  // goes through this pointer, which is set right after construction and before the first connect
  // can trigger the callback.
  QuicPair* pair_ptr = nullptr;
  QuicPair pair(testing::make_test_identity(), [&](const auto&) {
    retries_at_admission = pair_ptr->server().counters().retries_sent.load();
    // Both ends are added up, so a handshake finished on either side before admission shows as a
    // value other than zero.
    handshakes_at_admission = pair_ptr->server().counters().handshakes_completed.load() +
                              pair_ptr->client().counters().handshakes_completed.load();
    return true;
  });
  pair_ptr = &pair;
  const crypto::Bytes sent = testing::pattern(10 << 20);

  // Both coroutines return an empty string on success and otherwise the name of the failing step
  // with its error, so a failed run says where it stopped.
  auto serve = [&]() -> asio::awaitable<std::string> {
    auto conn = co_await pair.server().accept();
    if (!conn) co_return "accept: " + conn.error();
    auto stream = co_await (*conn)->accept_stream();
    if (!stream) co_return "accept_stream: " + stream.error();
    auto echoed = co_await testing::echo(**stream);
    co_return echoed ? "" : "echo: " + echoed.error().message();
  };
  auto use = [&]() -> asio::awaitable<std::string> {
    auto conn = co_await pair.connect();
    if (!conn) co_return "connect: " + conn.error();
    if (auto shaken = co_await (*conn)->handshake(); !shaken) co_return "handshake: " + shaken.error();
    auto info = co_await (*conn)->info();
    if (info.alpn != kAlpnRelayV4) co_return "alpn: " + info.alpn;
    auto stream = co_await (*conn)->open_stream();
    if (!stream) co_return "open: " + stream.error();
    // Writing and reading have to overlap. If all ten mebibytes were written before the first
    // read, the returning echo would fill this side's window, the server would stop reading, and
    // the writer would never finish.
    auto both = testing::write_and_finish(**stream, sent) && testing::read_to_end(**stream);
    // The && operator waits for both and gives both results. An error inside std::expected is an
    // ordinary value to it and does not cancel the other half, so each result is checked on its
    // own.
    auto [written, received] = co_await std::move(both);
    if (!written) co_return "write: " + written.error().message();
    if (!received) co_return "read: " + received.error().message();
    if (*received != sent) co_return "the echo differs (" + std::to_string(received->size()) + " bytes)";
    co_return "";
  };
  // The lambda is called at once and run gets its awaitable. The captures live in the closure, a
  // temporary that lasts until the end of this whole expression, so they stay valid while run
  // drives the coroutine.
  auto [served, used] = pair.run([&]() -> asio::awaitable<std::tuple<std::string, std::string>> {
    auto both = serve() && use();
    co_return co_await std::move(both);
  }());
  EXPECT_EQ(served, "");
  EXPECT_EQ(used, "");
  EXPECT_EQ(retries_at_admission.load(), 1u) << "the Retry comes before the handshake";
  EXPECT_EQ(handshakes_at_admission.load(), 0u);
  EXPECT_EQ(pair.server().counters().retries_sent.load(), 1u);
  EXPECT_EQ(pair.server().counters().handshakes_completed.load(), 1u);
  EXPECT_EQ(pair.client().counters().handshakes_completed.load(), 1u);
}

// The connect is awaited later than it is asked for, as callers hold the awaitable a while:
// it dials the address it was given then, whatever becomes of the caller's variable.
TEST(RelayQuicEndpoint, AConnectDialsTheAddressItWasGivenNotTheOneItIsAwaitedWith) {
  QuicPair pair;
  auto shaken = pair.run([&]() -> asio::awaitable<std::string> {
    // The verifier is pinned to the server's own certificate, so the handshake below can succeed
    // just when the original address is the one dialled.
    auto check = certificate_check(pinned_server_cert_verifier(pair.identity().certificate_der));
    auto address = pair.server().local_endpoint();
    auto connecting = pair.client().connect(address, testing::relay_settings(), std::move(check),
                                            std::string(kOnionServerName));
    // An awaitable coroutine does not start until it is awaited. Had connect kept a reference to
    // the endpoint, it would read port 9 here and the handshake would fail.
    address = core::net::quic::udp::endpoint(asio::ip::make_address("127.0.0.1"), 9);  // nothing listens there
    auto conn = co_await std::move(connecting);
    if (!conn) co_return "connect: " + conn.error();
    auto handshake = co_await (*conn)->handshake();
    co_return handshake ? "" : "handshake: " + handshake.error();
  }());
  EXPECT_EQ(shaken, "");
}

TEST(RelayQuicEndpoint, PinDecidesAndNothingElseDoes) {
  // A negative number of days gives a certificate that has already expired. The second case must
  // still connect, because the pin replaces the checks of dates and issuer; in the third, a
  // certificate that is still valid is refused for not being the pinned one.
  const struct {
    const char* why;
    long valid_days;
    bool pin_other;
    bool connects;
  } cases[] = {
      {"the pinned certificate", 30, false, true},
      {"expired and self-signed, but pinned", -3, false, true},
      {"another certificate is pinned", 30, true, false},
  };
  for (const auto& c : cases) {
    QuicPair pair(testing::make_test_identity(c.valid_days));
    const auto other = testing::make_test_identity();
    auto outcome = pair.run([&]() -> asio::awaitable<std::pair<std::string, std::size_t>> {
      std::optional<crypto::Bytes> pin;
      if (c.pin_other) pin = other.certificate_der;
      auto connecting = pair.connect(std::move(pin));
      auto conn = co_await std::move(connecting);
      const std::size_t none = 0;
      if (!conn) co_return std::pair(conn.error(), none);
      // A failed handshake does not return yet: the result is kept while the server's view of the
      // same connection is collected as well.
      auto shaken = co_await (*conn)->handshake();
      std::string result = shaken ? "" : shaken.error();
      if (shaken) {
        auto stream = co_await (*conn)->open_stream();
        // Opening a QUIC stream sends nothing by itself. The peer learns of it from its first
        // data, so without these bytes the server's accept_stream would go on waiting.
        if (stream) (void)co_await testing::write_and_finish(**stream, testing::pattern(10));
      }
      // What the server made of it: its side of the connection, once settled.
      auto served = co_await pair.server().accept();
      if (!served) co_return std::pair("server accept: " + served.error(), none);
      // The count is read after the stream has been accepted or the connection has closed. Read
      // earlier, a zero could simply mean that nothing had arrived yet.
      if (shaken) {
        auto stream = co_await (*served)->accept_stream();
        if (!stream) co_return std::pair("server stream: " + stream.error(), none);
      } else {
        (void)co_await (*served)->closed();
      }
      auto seen = co_await (*served)->info();
      co_return std::pair(result, seen.streams_accepted);
    }());
    if (c.connects) {
      EXPECT_EQ(outcome.first, "") << c.why;
      EXPECT_EQ(outcome.second, 1u) << c.why;
    } else {
      EXPECT_EQ(outcome.first, "relay cert does not match pin") << c.why;
      EXPECT_EQ(outcome.second, 0u) << c.why << ": the server must see no stream";
      // The client refuses the certificate before it sends its own last handshake message, so the
      // server cannot have completed either.
      EXPECT_EQ(pair.server().counters().handshakes_completed.load(), 0u) << c.why;
    }
  }
}

TEST(RelayQuicEndpoint, FifthStreamWaitsForOneOfFourAndNoUnidirectionalStreams) {
  QuicPair pair;
  auto result = pair.run([&]() -> asio::awaitable<std::string> {
    auto conn = co_await pair.connect();
    if (!conn) co_return conn.error();
    if (auto shaken = co_await (*conn)->handshake(); !shaken) co_return shaken.error();
    auto served = co_await pair.server().accept();
    if (!served) co_return served.error();
    // The stream limits come with the peer's transport parameters during the handshake, so they
    // are looked up after it.
    auto info = co_await (*conn)->info();
    if (info.uni_streams_left != 0) co_return "the peer offers unidirectional streams";
    if (info.bidi_streams_left != 4) co_return "bidirectional limit " + std::to_string(info.bidi_streams_left);
    // Both ends of the four streams are held here, so that none of them is dropped and gives up
    // its place early.
    std::vector<std::shared_ptr<core::net::quic::QuicStream>> mine, theirs;
    for (int i = 0; i < 4; ++i) {
      auto stream = co_await (*conn)->open_stream();
      if (!stream) co_return stream.error();
      // Each stream carries its own index. Every open is followed by the matching accept, so
      // mine[i] and theirs[i] are the two ends of one stream.
      const std::uint8_t byte = static_cast<std::uint8_t>(i);
      (void)co_await (*stream)->write(std::span(&byte, 1));
      (void)co_await (*stream)->flush();
      mine.push_back(*stream);
      auto accepted = co_await (*served)->accept_stream();
      if (!accepted) co_return accepted.error();
      theirs.push_back(*accepted);
    }
    // The fifth open waits on its own while the four are in use.
    auto fifth_opened = std::make_shared<std::atomic<bool>>(false);
    auto fifth = std::make_shared<std::shared_ptr<core::net::quic::QuicStream>>();
    asio::co_spawn(
        pair.pool(),
        [c = *conn, fifth_opened, fifth]() -> asio::awaitable<void> {
          auto stream = co_await c->open_stream();
          // The stream is stored before the flag is raised. The polling loop looks at the slot
          // after it has seen the flag, so it never reads a half-written pointer.
          if (stream) *fifth = *stream;
          fifth_opened->store(true);
        },
        asio::detached);
    // Every one of the four has carried a byte both ways: the fifth's open has had every
    // chance to go through if the limit did not hold it.
    for (int i = 0; i < 4; ++i) {
      std::uint8_t byte = 0;
      auto got = co_await theirs[i]->read_some(std::span(&byte, 1));
      if (!got || *got != 1 || byte != i) co_return "stream " + std::to_string(i) + " lost its byte";
      (void)co_await theirs[i]->write(std::span<const std::uint8_t>(&byte, 1));
      (void)co_await theirs[i]->flush();
      auto back = co_await mine[i]->read_some(std::span(&byte, 1));
      if (!back || *back != 1) co_return "stream " + std::to_string(i) + " got no answer";
    }
    if (fifth_opened->load()) co_return "a fifth stream opened while four were in use";
    // One of the four finishes in both directions.
    (void)co_await mine[0]->shutdown();
    // The one byte was already read above, so what is left must be empty. Reading to the end also
    // makes the server see that the client has finished.
    auto rest = co_await testing::read_to_end(*theirs[0]);
    if (!rest || !rest->empty()) co_return "the finished stream carried more";
    (void)co_await theirs[0]->shutdown();
    // A bidirectional stream stops counting against the limit when both directions have ended, so
    // the client has to see the server's end too.
    auto end = co_await testing::read_to_end(*mine[0]);
    if (!end) co_return "the finished stream failed: " + end.error().message();
    // The raised limit reaches the client at some later moment. The loop looks every 5
    // milliseconds for up to 20 seconds, so a place that is never given back ends in a message and
    // not in a hang.
    asio::steady_timer poll(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fifth_opened->load() && std::chrono::steady_clock::now() < deadline) {
      poll.expires_after(std::chrono::milliseconds(5));
      co_await poll.async_wait(asio::use_awaitable);
    }
    if (!fifth_opened->load() || !*fifth) co_return "the fifth stream never opened";
    co_return "";
  }());
  EXPECT_EQ(result, "");
}

TEST(RelayQuicEndpoint, RefusedAttemptGetsConnectionRefusedAndLeavesNoState) {
  // The admission callback turns every attempt away, so the server answers with a close before any
  // handshake work.
  QuicPair pair(testing::make_test_identity(), [](const auto&) { return false; });
  auto close = pair.run([&]() -> asio::awaitable<std::optional<core::net::quic::QuicClose>> {
    auto conn = co_await pair.connect();
    // An empty result stands for a connect that never got going or a handshake that wrongly
    // succeeded; both fail the assertion below. The expected path goes on to the close recorded on
    // the client's connection.
    if (!conn) co_return std::nullopt;
    auto shaken = co_await (*conn)->handshake();
    if (shaken) co_return std::nullopt;
    co_return (co_await (*conn)->info()).close;
  }());
  ASSERT_TRUE(close.has_value()) << "the handshake must fail";
  EXPECT_EQ(close->kind, core::net::quic::QuicClose::Kind::Transport);
  EXPECT_EQ(close->code, NGTCP2_CONNECTION_REFUSED);
  EXPECT_EQ(close->reason, "");
  const auto& counters = pair.server().counters();
  // The client still has to answer a Retry first: its address is confirmed before the callback is
  // asked, so one Retry and one refusal are counted.
  EXPECT_EQ(counters.retries_sent.load(), 1u);
  EXPECT_EQ(counters.attempts_refused.load(), 1u);
  EXPECT_EQ(counters.connections.load(), 0u) << "a refused attempt keeps no connection";
  EXPECT_EQ(counters.handshakes_completed.load(), 0u);
}

TEST(RelayQuicEndpoint, ResetReachesThePeerAndFreesTheStreamsPlace) {
  QuicPair pair;
  auto result = pair.run([&]() -> asio::awaitable<std::string> {
    auto conn = co_await pair.connect();
    if (!conn) co_return conn.error();
    auto served = co_await pair.server().accept();
    if (!served) co_return served.error();
    // Four streams reset one after another: each reset must give its place back, or the
    // fifth open below waits for ever.
    for (int i = 0; i < 5; ++i) {
      auto stream = co_await (*conn)->open_stream();
      if (!stream) co_return stream.error();
      const std::uint8_t byte = 1;
      (void)co_await (*stream)->write(std::span(&byte, 1));
      (void)co_await (*stream)->flush();
      auto theirs = co_await (*served)->accept_stream();
      if (!theirs) co_return theirs.error();
      std::uint8_t got = 0;
      // The byte is read before the reset, because a reset may discard data that the reader has
      // not taken yet.
      auto first = co_await (*theirs)->read_some(std::span(&got, 1));
      if (!first || *first != 1) co_return "the first byte did not arrive";
      // The code 7 is not looked for at the other end. What the peer's read must report is the
      // standard connection_reset error, whatever code was sent.
      co_await (*stream)->reset(7);
      std::array<std::uint8_t, 16> rest{};
      auto after = co_await (*theirs)->read_some(rest);
      if (after) co_return "a reset stream read on as if nothing happened";
      if (after.error() != std::make_error_code(std::errc::connection_reset))
        co_return "reset read as " + after.error().message();
      // The reset must also be felt locally: later writes fail at once and are not quietly
      // swallowed.
      auto mine = co_await (*stream)->write(std::span(&byte, 1));
      if (mine) co_return "a reset stream still takes writes";
      // The server's side goes too, so the stream is closed at both ends.
      co_await (*theirs)->reset(0);
    }
    co_return "";
  }());
  EXPECT_EQ(result, "");
}

TEST(RelayQuicEndpoint, AStreamDroppedAfterFinishingStillDeliversWhatItHadNotSent) {
  // A relay drops its stream once it has finished its side, while the peer's end has not
  // come: what the peer's window held back must still go, and its end after it.
  QuicPair pair;
  const auto sent = testing::pattern(3'000'000, 11);  // more than the reader's window
  auto result = pair.run([&]() -> asio::awaitable<std::string> {
    auto conn = co_await pair.connect();
    if (!conn) co_return conn.error();
    auto served = co_await pair.server().accept();
    if (!served) co_return served.error();
    {
      // The inner block exists to end the stream's lifetime: its handle goes at the closing brace,
      // before the server has accepted or read anything.
      auto stream = co_await (*conn)->open_stream();
      if (!stream) co_return stream.error();
      // The reader has not read yet, so most of this waits behind its window when the
      // stream goes.
      if (auto written = co_await testing::write_and_finish(**stream, sent); !written)
        co_return "write: " + written.error().message();
    }
    // Past the dropped stream's own work on the connection.
    (void)co_await (*conn)->info();
    auto theirs = co_await (*served)->accept_stream();
    if (!theirs) co_return theirs.error();
    // Reading to the end checks two things: the held-back bytes arrive, and the end of the stream
    // comes after them. A stream reset on being dropped would give an error here.
    auto got = co_await testing::read_to_end(**theirs);
    if (!got) co_return "read: " + got.error().message();
    co_return *got == sent ? "" : "read " + std::to_string(got->size()) + " other bytes";
  }());
  EXPECT_EQ(result, "");
}

TEST(RelayQuicEndpoint, AWriterStoppedByTheConnectionsWindowGoesOnWhenItOpens) {
  // The reader's connection window is far smaller than its stream window, so the writer is
  // stopped by the connection's limit while its stream's own limit still has room.
  auto settings = testing::relay_settings();
  // 64 KiB is 65,536 bytes, so the 1,000,000 bytes sent are more than fifteen times the window.
  // The writer has to be stopped and woken again many times, and one missed wake-up hangs the test
  // until its time limit.
  settings.connection_receive_window = 64 * 1024;
  QuicPair pair(testing::make_test_identity(), nullptr, settings);
  const auto sent = testing::pattern(1'000'000, 5);
  auto result = pair.run([&]() -> asio::awaitable<std::string> {
    auto conn = co_await pair.connect();
    if (!conn) co_return conn.error();
    auto stream = co_await (*conn)->open_stream();
    if (!stream) co_return stream.error();
    // The reader is a coroutine of its own so that it can run beside the writer. Its result
    // carries an error code, so a failed accept is turned into connection_refused and its text is
    // not passed on.
    auto read_served = [&]() -> asio::awaitable<std::expected<crypto::Bytes, std::error_code>> {
      auto served = co_await pair.server().accept();
      if (!served) co_return std::unexpected(std::make_error_code(std::errc::connection_refused));
      auto theirs = co_await (*served)->accept_stream();
      if (!theirs) co_return std::unexpected(std::make_error_code(std::errc::connection_refused));
      co_return co_await testing::read_to_end(**theirs);
    };
    // The writer cannot finish until the reader has taken data and opened the window, so one after
    // the other would never end.
    auto both = testing::write_and_finish(**stream, sent) && read_served();
    auto [written, got] = co_await std::move(both);
    if (!written) co_return "write: " + written.error().message();
    if (!got) co_return "read: " + got.error().message();
    co_return *got == sent ? "" : "read " + std::to_string(got->size()) + " other bytes";
  }(), std::chrono::seconds(30));
  EXPECT_EQ(result, "");
}

TEST(RelayQuicEndpoint, IdleTimeoutClosesASilentConnection) {
  QuicPair pair;
  auto close = pair.run([&]() -> asio::awaitable<std::optional<core::net::quic::QuicClose>> {
    auto settings = testing::relay_settings();
    // The pair keeps its usual settings and this client alone gets 300 milliseconds. QUIC uses the
    // smaller of the two ends' idle timeouts, so one short value is enough.
    settings.idle_timeout = std::chrono::milliseconds(300);
    auto check = certificate_check(pinned_server_cert_verifier(pair.identity().certificate_der));
    auto connecting = pair.client().connect(pair.server().local_endpoint(), settings, check, "venlox-relay");
    auto conn = co_await std::move(connecting);
    if (!conn) co_return std::nullopt;
    if (!co_await (*conn)->handshake()) co_return std::nullopt;
    // Nothing is sent after the handshake, so the idle timer is what ends the wait. The close it
    // yields must say IdleTimeout, not a transport error or a close by the peer.
    auto waiting = (*conn)->closed();
    co_return co_await std::move(waiting);
  }());
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->kind, core::net::quic::QuicClose::Kind::IdleTimeout);
}

}  // namespace
}  // namespace venlox::relay
