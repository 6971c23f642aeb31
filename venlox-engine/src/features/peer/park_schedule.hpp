#pragma once
// Where the peer node parks and how soon it tries again: a relay of the signed directory as
// a park target, and the wait after each park attempt. Consecutive refusals spread out
// towards a minute, drawn uniformly, so that peers refused together do not all come back
// together; the first failure and the loss of an acknowledged park wait exactly a second.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace venlox::engine::peer {

struct ParkTarget {
  std::vector<std::uint8_t> certificate_der;  // the exact pin of the relay's certificate
  boost::asio::ip::udp::endpoint address;
};

// A directory entry's "addr" (numeric, with its port; no host name) and "cert_b64"
// (standard base64, not empty), each trimmed; anything else is no target.
std::optional<ParkTarget> park_target_from_directory(std::string_view addr, std::string_view cert_b64);

inline constexpr std::chrono::milliseconds kFirstParkBackoff{1'000};
inline constexpr std::chrono::milliseconds kMaxParkBackoff{60'000};

// What follows one attempt: how long to wait, and the back-off the attempt after it starts
// from. `current` is the back-off in force; `failed` false means an acknowledged park was
// lost, which starts over from a second. `uniform(bound)` draws a whole number of
// milliseconds in [0, bound].
struct ParkWait {
  std::chrono::milliseconds wait;
  std::chrono::milliseconds next;
};
ParkWait park_wait(std::chrono::milliseconds current, bool failed,
                   const std::function<std::uint64_t(std::uint64_t bound)>& uniform);

}  // namespace venlox::engine::peer
