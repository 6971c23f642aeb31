#pragma once
// The end of a claim's Discord sign-in: the relay sends the user's browser back to a one-shot
// plain-HTTP listener on 127.0.0.1 with the claim's nonce (as the start gave it) and the signed
// attestation (or the reason it failed) in the query. Any local user can reach the port, so
// only a callback that carries this claim's nonce counts: every other request is answered 404
// and the listener stays for the callback. Connections are served side by side, each under its
// own read time, so silent ones hold nothing up; the first recognised callback is answered with
// a small page and handed over through a one-shot channel, and nothing listens on the port
// after that.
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
// Connections served at once; a new one beyond them closes the one open longest.
inline constexpr std::size_t kListenerConnectionLimit = 16;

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
// anything but a GET of exactly the callback path that names `nonce` (its first "n" pair, or
// the payload of its attestation); else the first "attestation" pair when its value is not
// empty, otherwise the first "error" pair's value, otherwise "failed". An error without the
// "n" pair names no claim.
std::optional<ClaimCallback> claim_callback_outcome(std::string_view head, std::string_view nonce);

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

// The listener task of the claim of `nonce`: accepts, and for each connection beside the others
// reads the request head (at most 8,192 bytes, for at most the read time-out from its accept; a
// head that fills the buffer without ending is unrecognised), answers and closes, until the
// first recognised callback or the end of its lifetime (then it stops wherever it is and sends
// nothing). Spawn it on a strand: its timers and its tasks share the sockets.
boost::asio::awaitable<void> run_claim_listener(boost::asio::ip::tcp::acceptor acceptor, ClaimSender sender,
                                                ClaimListenerTimes times, std::string nonce);

}  // namespace venlox::engine::discord_claim
