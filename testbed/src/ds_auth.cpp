/*
 * Decides who sent a request, either from signature headers checked against a device's stored
 * ML-DSA-44 public key or from a session token looked up in the world. Both paths only read the
 * world, and both return the caller on success or a finished 401 answer that a route can send as
 * it stands. The device path runs its cheap checks first, then rebuilds the signed text and
 * verifies the signature over it.
 */
#include "venlox/testbed/ds_auth.hpp"

#include <charconv>

#include "venlox/api/codec.hpp"
#include "venlox/core/ds/signed_request.hpp"
#include "venlox/crypto/mldsa.hpp"

namespace venlox::testbed {

namespace {

Response unauthorized(std::string_view message) { return error_response(401, "unauthorized", message); }

// Takes a single spelling per number: "0" passes, while "007", "+5", "-5" and "12x" give nullopt.
// Nineteen digits is the width of the largest int64, and a 19-digit value above it, such as
// 9999999999999999999, is refused by from_chars as out of range.
std::optional<std::int64_t> parse_timestamp(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

}  // namespace

std::expected<DsCaller, Response> authenticate_device(const Request& request, const DsWorld& world,
                                                      std::chrono::system_clock::time_point now) {
  auto user = request.header("x-venlox-user");
  auto device = request.header("x-venlox-device");
  auto timestamp = request.header("x-venlox-timestamp");
  auto signature = request.header("x-venlox-signature");
  if (!user || !device || !timestamp || !signature) return std::unexpected(unauthorized("missing signature headers"));
  if (request.method != "POST") return std::unexpected(unauthorized("only POST is signed"));

  auto found = world.devices.find({std::string(*user), std::string(*device)});
  if (found == world.devices.end()) return std::unexpected(unauthorized("unknown device"));
  auto ts = parse_timestamp(*timestamp);
  if (!ts) return std::unexpected(unauthorized("bad timestamp"));
  const std::int64_t server_now =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Both edges are inside the window: with a window of 60 seconds and a server time of 1000,
  // stamps 940 to 1060 pass while 939 and 1061 fail.
  if (*ts > server_now + world.timestamp_window_secs || *ts < server_now - world.timestamp_window_secs) {
    return std::unexpected(unauthorized("timestamp outside the window"));
  }

  auto signature_bytes = api::base64_decode(*signature);
  if (!signature_bytes) return std::unexpected(unauthorized("signature is not base64"));
  const auto body = std::span(reinterpret_cast<const std::uint8_t*>(request.body.data()), request.body.size());
  // The parsed number goes in here rather than the header text, so it matters that parse_timestamp
  // admits no second spelling.
  const std::string canonical = core::ds_canonical_string("POST", request.path, *ts, body);
  const auto message = std::span(reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size());
  auto verified = crypto::mldsa::verify(crypto::mldsa::ParameterSet::MlDsa44, found->second.mldsa_public_key, message,
                                        {}, *signature_bytes);
  if (!verified) return std::unexpected(unauthorized("bad signature"));
  // Only a request the device really signed learns that the device was revoked.
  if (found->second.revoked) {
    Response revoked = unauthorized("device revoked");
    revoked.headers.emplace_back(std::string(core::kHeaderAuthError), "device_revoked");
    return std::unexpected(std::move(revoked));
  }
  return DsCaller{.user_id = std::string(*user), .device_id = std::string(*device)};
}

std::expected<std::string, Response> authenticate_session(const Request& request, const DsWorld& world) {
  auto token = request.header("x-venlox-session");
  if (!token) return std::unexpected(unauthorized("missing session"));
  auto found = world.sessions.find(std::string(*token));
  if (found == world.sessions.end()) return std::unexpected(unauthorized("unknown session"));
  return found->second;
}

}  // namespace venlox::testbed
