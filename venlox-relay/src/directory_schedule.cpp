/*
 * Works out where a directory's revocation list lies and how long to wait before the next
 * directory pass. directory_revocation_anchor reads the list's path from a payload, and
 * revocation_list_url resolves such a path against the directory's own URL. wait_after_pass
 * chooses between two waits: refresh_interval while a directory is still valid, failure_backoff
 * when there is none or it has expired. The clock and the random byte come in as arguments, so
 * equal input gives an equal wait.
 */
#include "venlox/relay/directory_schedule.hpp"

#include <algorithm>
#include <limits>

#include "venlox/api/relay_directory.hpp"


namespace venlox::relay {

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<RevocationAnchorRef> directory_revocation_anchor(std::string_view payload) {
  const auto directory = api::read_wire_text_with_defaults<api::RelayDirectory>(payload);
  if (!directory || !directory->revocation) return std::nullopt;
  const api::RevocationAnchor& anchor = *directory->revocation;
  RevocationAnchorRef out{.seq = anchor.seq, .path = std::string(trim(anchor.path.value_or(""))), .count = anchor.count};
  if (out.path.empty()) out.path = "revocations.json";
  return out;
}

std::string revocation_list_url(std::string_view directory_url, std::string_view path_text) {
  const std::string_view path = trim(path_text);
  if (path.starts_with("https://") || path.starts_with("http://")) return std::string(path);
  std::string_view scheme = "https";
  std::string_view rest = directory_url;
  if (const auto at = directory_url.find("://"); at != std::string_view::npos) {
    scheme = directory_url.substr(0, at);
    rest = directory_url.substr(at + 3);
  }
  const auto authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  std::string out = std::string(scheme) + "://" + std::string(authority);
  if (path.starts_with("/")) return out + std::string(path);
  std::string_view after = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  // The query and fragment go first, so that a slash inside them is not taken for the end of a
  // folder: /v1/dir.json?a/b with r.json gives /v1/r.json.
  after = after.substr(0, after.find_first_of("?#"));
  const auto slash = after.rfind('/');
  out += slash == std::string_view::npos ? std::string("/") : std::string(after.substr(0, slash + 1));
  return out + std::string(path);
}

std::chrono::milliseconds refresh_interval(std::int64_t expires_at, std::int64_t now,
                                           std::optional<std::uint8_t> random_byte) {
  std::int64_t s = 0;
  // Either subtraction overflowing yields the smallest value, which the next check turns into the
  // shortest wait.
  if (__builtin_sub_overflow(expires_at, now, &s) || __builtin_sub_overflow(s, 300, &s))
    s = std::numeric_limits<std::int64_t>::min();
  if (s < 16) s = 15;
  s = std::min<std::int64_t>(s, 60);
  std::int64_t d = s * 1000;
  // The random byte only shortens the wait, by up to an eighth: 60 s with byte 255 gives 60000 -
  // 7500 = 52500 ms. The floor below keeps a 15 s wait at 15000 ms whatever the byte.
  if (random_byte) d = std::max<std::int64_t>(s * 1000 - (s * 1000 / 8) * *random_byte / 255, 1);
  return std::chrono::milliseconds(std::max<std::int64_t>(d, 15'000));
}

std::chrono::milliseconds failure_backoff(std::optional<std::uint8_t> random_byte) {
  if (!random_byte) return std::chrono::milliseconds(30'000);
  // Spreads 30 s by an eighth either way: byte 0 gives 26250 ms, byte 255 gives 26250 + 7500 =
  // 33750 ms.
  return std::chrono::milliseconds(30 * 875 + (30 * std::int64_t{*random_byte} * 250) / 255);
}

std::chrono::milliseconds wait_after_pass(std::optional<std::int64_t> expires_at, std::int64_t now,
                                          std::optional<std::uint8_t> random_byte) {
  if (!expires_at || now >= *expires_at) return failure_backoff(random_byte);
  return refresh_interval(*expires_at, now, random_byte);
}

}  // namespace venlox::relay
