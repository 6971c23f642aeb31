#pragma once
// The end of a claim's Discord sign-in: the relay sends the user's browser back to a one-shot
// plain-HTTP listener on 127.0.0.1 with the signed attestation (or the reason it failed) in the
// query. The listener serves one connection at a time, answers every other request 404 and
// stays for the callback; the first recognised callback is answered with a small page and
// handed over through a one-shot channel, and nothing listens on the port after that.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace venlox::engine::discord_claim {

inline constexpr std::string_view kCallbackPath = "/discord-claim";
inline constexpr std::size_t kRequestHeadLimit = 8192;

struct ClaimListenerTimes {
  std::chrono::milliseconds lifetime{std::chrono::seconds(900)};     // from the start
  std::chrono::milliseconds read_timeout{std::chrono::seconds(5)};  // from each accept
};

// What the browser brought back: the attestation text, or the relay's reason for failing.
struct ClaimCallback {
  bool attestation = false;
  std::string text;
  friend bool operator==(const ClaimCallback&, const ClaimCallback&) = default;
};

// The page a recognised callback is answered with (447 bytes of HTML).
std::string_view claim_return_page();

// The outcome of a request head (decoded as UTF-8 with invalid sequences replaced): none for
// anything but a GET of exactly the callback path; else the first "attestation" pair when its
// value is not empty, otherwise the first "error" pair's value, otherwise "failed".
std::optional<ClaimCallback> claim_callback_outcome(std::string_view head);

// The whole answer: "200 OK" with the page for a recognised request, "404 Not Found" with
// no body otherwise, and the same five headers.
std::string claim_listener_answer(bool recognised);

// The one-shot channel: the listener's end sends at most once and closes the channel when it
// goes without sending; the waiting command holds the other end.
using ClaimChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, ClaimCallback)>;
class ClaimSender {
 public:
  explicit ClaimSender(std::shared_ptr<ClaimChannel> channel) : channel_(std::move(channel)) {}
  ClaimSender(ClaimSender&& other) noexcept : channel_(std::move(other.channel_)) {}
  ClaimSender& operator=(ClaimSender&&) = delete;
  ~ClaimSender();
  void send(ClaimCallback callback);

 private:
  std::shared_ptr<ClaimChannel> channel_;
};

// The listener task: accepts, reads each request head (at most 8,192 bytes, for at most the
// read time-out), answers and closes, until the first recognised callback or the end of its
// lifetime (then it stops wherever it is and sends nothing). Spawn it on a strand: its timers
// and its task share the sockets.
boost::asio::awaitable<void> run_claim_listener(boost::asio::ip::tcp::acceptor acceptor, ClaimSender sender,
                                                ClaimListenerTimes times);

}  // namespace venlox::engine::discord_claim
