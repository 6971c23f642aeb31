#include "park_schedule.hpp"

#include <algorithm>

#include "venlox/api/codec.hpp"
#include "venlox/relay/socket_address.hpp"

namespace venlox::engine::peer {

namespace {

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<ParkTarget> park_target_from_directory(std::string_view addr, std::string_view cert_b64) {
  auto address = relay::parse_socket_address(trim(addr));
  if (!address) return std::nullopt;
  auto certificate = api::base64_decode(trim(cert_b64));
  if (!certificate || certificate->empty()) return std::nullopt;
  return ParkTarget{.certificate_der = std::move(*certificate), .address = *address};
}

ParkWait park_wait(std::chrono::milliseconds current, bool failed,
                   const std::function<std::uint64_t(std::uint64_t bound)>& uniform) {
  if (!failed) current = kFirstParkBackoff;
  current = std::clamp(current, kFirstParkBackoff, kMaxParkBackoff);
  const auto next = std::min(current * 2, kMaxParkBackoff);
  if (current == kFirstParkBackoff) return {kFirstParkBackoff, next};
  // A second, then a uniform part of what the back-off adds above it: the waits of a run of
  // refusals grow towards the minute instead of all staying under two seconds.
  const auto spread = static_cast<std::uint64_t>((current - kFirstParkBackoff).count());
  const auto drawn = std::min(uniform(spread), spread);
  return {kFirstParkBackoff + std::chrono::milliseconds(drawn), next};
}

}  // namespace venlox::engine::peer
