// The sign-in's loopback listener: which requests count as the callback and what they hand
// over, the answers byte for byte, and a real listener's behaviour on its port (an icon
// request first, a silent connection, the first callback ending it, the end of its life).
#include <gtest/gtest.h>

#include <functional>
#include <vector>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "venlox/api/codec.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/engine/discord_claim/claim_listener.hpp"

namespace venlox::engine::discord_claim {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// The claim's nonce, which the relay hands back on its callback.
const std::string kListenerNonce = "Qm9uZS1vZi10aGlzLWNsYWltLW9ubHktMTIzNDU2Nzg";

TEST(DiscordClaimListenerOutcome, RequestsTable) {
  struct Case {
    const char* name;
    std::string head;
    std::optional<ClaimCallback> outcome;
  };
  const auto attestation = [](std::string text) { return ClaimCallback{.attestation = true, .text = std::move(text)}; };
  const auto error = [](std::string text) { return ClaimCallback{.attestation = false, .text = std::move(text)}; };
  const std::string n = "n=" + kListenerNonce;
  // What the relay sends on success: an attestation whose payload names the claim's nonce,
  // with no "n" pair beside it.
  const auto signed_for = [](const std::string& nonce) {
    const std::string payload = R"({"v":1,"kid":"dev-1","discord_user_id":"42","n":")" + nonce + R"(","iat":5})";
    return api::base64url_encode_unpadded(crypto::as_bytes(payload)) + ".c2ln";
  };
  const std::string own = signed_for(kListenerNonce);
  const std::string others = signed_for("T3RoZXItY2xhaW0tb2YtYW5vdGhlci1tZW1iZXItMTI");
  const Case cases[] = {
      {"the relay's attestation for this claim", "GET /discord-claim?attestation=" + own + " HTTP/1.1\r\n\r\n", attestation(own)},
      {"the relay's attestation for another claim", "GET /discord-claim?attestation=" + others + " HTTP/1.1\r\n\r\n",
       std::nullopt},
      {"another claim's attestation beside this claim's nonce", "GET /discord-claim?" + n + "&attestation=" + others +
       " HTTP/1.1\r\n\r\n", attestation(others)},
      {"an attestation", "GET /discord-claim?" + n + "&attestation=abc.def HTTP/1.1\r\nHost: x\r\n\r\n", attestation("abc.def")},
      {"the nonce after it", "GET /discord-claim?attestation=abc.def&" + n + " HTTP/1.1\r\n\r\n", attestation("abc.def")},
      {"a percent-encoded dot", "GET /discord-claim?" + n + "&attestation=abc%2Edef HTTP/1.1\r\n\r\n", attestation("abc.def")},
      {"error first, the attestation after", "GET /discord-claim?" + n + "&error=busy&attestation=a.b HTTP/1.1\r\n\r\n",
       attestation("a.b")},
      {"an empty attestation and busy", "GET /discord-claim?" + n + "&attestation=&error=busy HTTP/1.1\r\n\r\n", error("busy")},
      {"only the first attestation counts",
       "GET /discord-claim?" + n + "&attestation=&attestation=a.b&error=x HTTP/1.1\r\n\r\n", error("x")},
      {"an empty error", "GET /discord-claim?" + n + "&error= HTTP/1.1\r\n\r\n", error("")},
      {"a blank in an error", "GET /discord-claim?" + n + "&error=access+denied HTTP/1.1\r\n\r\n", error("access denied")},
      {"the nonce alone", "GET /discord-claim?" + n + " HTTP/1.1\r\n\r\n", error("failed")},
      {"a query of other keys", "GET /discord-claim?" + n + "&code=1 HTTP/1.1\r\n\r\n", error("failed")},
      {"a head without its blank line", "GET /discord-claim?" + n + "&error=busy HTTP/1.1\r\n", error("busy")},
      // Anyone on the machine reaches the port: without this claim's nonce nothing counts.
      {"no nonce", "GET /discord-claim?attestation=abc.def HTTP/1.1\r\n\r\n", std::nullopt},
      {"no query", "GET /discord-claim HTTP/1.1\r\n\r\n", std::nullopt},
      {"an error without the nonce", "GET /discord-claim?error=cancelled HTTP/1.1\r\n\r\n", std::nullopt},
      {"another claim's nonce", "GET /discord-claim?n=" + kListenerNonce + "x&attestation=a.b HTTP/1.1\r\n\r\n", std::nullopt},
      {"an empty nonce", "GET /discord-claim?n=&attestation=a.b HTTP/1.1\r\n\r\n", std::nullopt},
      {"a wrong nonce first, the right one after",
       "GET /discord-claim?n=other&" + n + "&attestation=a.b HTTP/1.1\r\n\r\n", std::nullopt},
      {"an icon", "GET /favicon.ico?" + n + " HTTP/1.1\r\n\r\n", std::nullopt},
      {"a trailing slash", "GET /discord-claim/?" + n + "&attestation=a.b HTTP/1.1\r\n\r\n", std::nullopt},
      {"another case of the path", "GET /Discord-Claim?" + n + "&attestation=a.b HTTP/1.1\r\n\r\n", std::nullopt},
      {"a lower-case get", "get /discord-claim?" + n + "&attestation=a.b HTTP/1.1\r\n\r\n", std::nullopt},
      {"a post", "POST /discord-claim?" + n + "&attestation=a.b HTTP/1.1\r\n\r\n", std::nullopt},
      {"two blanks after the method", "GET  /discord-claim?" + n + "&attestation=a.b HTTP/1.1\r\n\r\n", std::nullopt},
      {"a method alone", "GET\r\n\r\n", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(claim_callback_outcome(c.head, kListenerNonce), c.outcome) << c.name;
}

TEST(DiscordClaimListenerOutcome, TheAnswersByteForByte) {
  const std::string page(claim_return_page());
  EXPECT_EQ(page.size(), 447u);
  EXPECT_TRUE(page.starts_with("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"));
  EXPECT_NE(page.find("<h1>Back to Venlox</h1><p>You can close this tab and go back to Venlox.</p>"), std::string::npos);
  EXPECT_EQ(claim_listener_answer(false),
            "HTTP/1.1 404 Not Found\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: 0\r\n"
            "cache-control: no-store\r\nreferrer-policy: no-referrer\r\nconnection: close\r\n\r\n");
  EXPECT_EQ(claim_listener_answer(true),
            "HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: 447\r\n"
            "cache-control: no-store\r\nreferrer-policy: no-referrer\r\nconnection: close\r\n\r\n" + page);
}

// A listener on its own io_context thread, and a browser of plain blocking sockets.
class DiscordClaimListener : public ::testing::Test {
 protected:
  // The acceptor listens once made; `before_task` runs then, before the listener task (and
  // its lifetime) begins.
  void start(ClaimListenerTimes times, const std::function<void()>& before_task = {}) {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = acceptor.local_endpoint().port();
    if (before_task) before_task();
    channel_ = std::make_shared<ClaimChannel>(io_, 1);
    asio::co_spawn(io_, run_claim_listener(std::move(acceptor), ClaimSender(channel_), times, kListenerNonce), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  tcp::socket connect() {
    tcp::socket socket(client_io_);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    return socket;
  }
  // Everything the listener answers until it closes.
  static std::string read_all(tcp::socket& socket) {
    std::string out;
    boost::system::error_code error;
    asio::read(socket, asio::dynamic_buffer(out), error);
    return out;
  }
  std::string ask(std::string_view request) {
    auto socket = connect();
    asio::write(socket, asio::buffer(request));
    return read_all(socket);
  }
  // The outcome handed over, waited for with a deadline.
  std::optional<ClaimCallback> outcome(std::chrono::seconds limit = 10s) {
    auto received = asio::co_spawn(
        io_,
        [channel = channel_]() -> asio::awaitable<std::optional<ClaimCallback>> {
          auto [error, callback] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
          if (error) co_return std::nullopt;
          co_return callback;
        },
        asio::use_future);
    if (received.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "no outcome within the deadline";
      return std::nullopt;
    }
    return received.get();
  }
  bool port_closed() {
    tcp::socket socket(client_io_);
    boost::system::error_code error;
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), error);
    return error == asio::error::connection_refused;
  }

  asio::io_context io_;
  // The listener's thread keeps running after the listener ends, for the outcome's receiver.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::io_context client_io_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::shared_ptr<ClaimChannel> channel_;
};

TEST_F(DiscordClaimListener, AnIconRequestIsAnswered404AndTheCallbackAfterItStillServed) {
  start({});
  EXPECT_EQ(ask("GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), claim_listener_answer(false));
  EXPECT_EQ(ask("get /discord-claim?n=" + kListenerNonce + "&attestation=a.b HTTP/1.1\r\n\r\n"), claim_listener_answer(false));
  EXPECT_EQ(ask("POST /discord-claim?n=" + kListenerNonce + "&attestation=a.b HTTP/1.1\r\ncontent-length: 0\r\n\r\n"),
            claim_listener_answer(false));
  EXPECT_EQ(ask("GET /discord-claim/ HTTP/1.1\r\n\r\n"), claim_listener_answer(false));
  EXPECT_EQ(ask("GET /discord-claim?n=" + kListenerNonce + "&attestation=abc%2Edef HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
            claim_listener_answer(true));
  EXPECT_EQ(outcome(), (ClaimCallback{.attestation = true, .text = "abc.def"}));
  // Nothing answers on the port once the outcome is handed over.
  EXPECT_TRUE(port_closed());
}

TEST_F(DiscordClaimListener, ASilentConnectionIsAnswered404AfterTheReadTimeAndTheNextOneIsServed) {
  // The program's read time is 5 s; the test's is short, so the test does not wait for it.
  EXPECT_EQ(ClaimListenerTimes{}.read_timeout, 5s);
  start({.lifetime = 900s, .read_timeout = 300ms});
  auto silent = connect();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(read_all(silent), claim_listener_answer(false));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
  EXPECT_EQ(ask("GET /discord-claim?n=" + kListenerNonce + " HTTP/1.1\r\n\r\n"), claim_listener_answer(true));
  EXPECT_EQ(outcome(), (ClaimCallback{.attestation = false, .text = "failed"}));
}

// Another local user's requests, however near the callback, end nothing: each is answered 404
// and the claim still completes with the relay's own callback.
TEST_F(DiscordClaimListener, RequestsWithoutTheClaimsNonceAreAnswered404AndTheClaimStillCompletes) {
  start({});
  const std::string padding = "x-pad: " + std::string(kRequestHeadLimit + 1024, 'a') + "\r\n";
  const std::pair<const char*, std::string> foreign[] = {
      {"another claim's nonce", "GET /discord-claim?n=" + kListenerNonce + "Z&attestation=a.b HTTP/1.1\r\n\r\n"},
      {"no nonce", "GET /discord-claim?attestation=a.b HTTP/1.1\r\n\r\n"},
      {"a cancelling error", "GET /discord-claim?error=cancelled HTTP/1.1\r\n\r\n"},
      {"no query", "GET /discord-claim HTTP/1.1\r\n\r\n"},
      {"a 9 KiB head", "GET /discord-claim?n=" + kListenerNonce + "&error=cancelled HTTP/1.1\r\n" + padding + "\r\n"},
  };
  for (const auto& [name, request] : foreign) EXPECT_EQ(ask(request), claim_listener_answer(false)) << name;
  EXPECT_EQ(ask("GET /discord-claim?n=" + kListenerNonce + "&attestation=real.one HTTP/1.1\r\n\r\n"), claim_listener_answer(true));
  EXPECT_EQ(outcome(), (ClaimCallback{.attestation = true, .text = "real.one"}));
  EXPECT_TRUE(port_closed());
}

// Connections are served side by side: five that never send a byte, each with a read time far
// longer than the outcome's deadline, do not keep the real callback waiting.
TEST_F(DiscordClaimListener, SilentConnectionsDoNotHoldUpTheCallback) {
  start({.lifetime = 900s, .read_timeout = 600s});
  std::vector<tcp::socket> silent;
  for (int i = 0; i < 5; ++i) silent.push_back(connect());
  auto callback = connect();
  asio::write(callback, asio::buffer("GET /discord-claim?n=" + kListenerNonce + "&error=busy HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(outcome(), (ClaimCallback{.attestation = false, .text = "busy"}));
  EXPECT_EQ(read_all(callback), claim_listener_answer(true));
  // The silent ones were still open when it completed; they are dropped without an answer.
  for (auto& socket : silent) EXPECT_EQ(read_all(socket), "");
  EXPECT_TRUE(port_closed());
}

TEST_F(DiscordClaimListener, AtTheEndOfItsLifeTheListenerClosesItsPortAndTheChannel) {
  EXPECT_EQ(ClaimListenerTimes{}.lifetime, 900s);
  // The connection is made while the port listens and before the lifetime starts, so a
  // short lifetime cannot pass before it.
  tcp::socket lingering(client_io_);
  start({.lifetime = 200ms, .read_timeout = 5s}, [&] { lingering = connect(); });
  // The channel closes without a value (a wait reads that as cancelled) ...
  EXPECT_EQ(outcome(), std::nullopt);
  // ... the connection in hand is dropped without an answer, and the port is closed.
  EXPECT_EQ(read_all(lingering), "");
  EXPECT_TRUE(port_closed());
}

}  // namespace
}  // namespace venlox::engine::discord_claim
