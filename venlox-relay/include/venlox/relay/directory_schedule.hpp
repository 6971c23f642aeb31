#pragma once
// How a relay node follows the operator's documents: where the revocation list lies beside
// the directory, what the directory anchors, and when to fetch again.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace venlox::relay {

// The directory's pin on the revocation list.
struct RevocationAnchorRef {
  std::uint64_t seq = 0;
  std::string path;                  // "revocations.json" when absent or blank
  std::optional<std::uint32_t> count;  // 0: no list is required
};

// The anchor of a verified directory payload (none when it has none, or it is unreadable).
std::optional<RevocationAnchorRef> directory_revocation_anchor(std::string_view payload);

// The list's address: an absolute path stays; one starting with "/" is on the directory's
// host; any other sits in the directory's folder.
std::string revocation_list_url(std::string_view directory_url, std::string_view path);

// The wait after a good pass: 60 s at most, 15 s near expiry, shortened by up to an eighth
// by `random_byte` (none: no jitter).
std::chrono::milliseconds refresh_interval(std::int64_t expires_at, std::int64_t now, std::optional<std::uint8_t> random_byte);
// The wait after a failed pass: 30 s within 26.25 s to 33.75 s.
std::chrono::milliseconds failure_backoff(std::optional<std::uint8_t> random_byte);
// The wait after a pass that read a directory ending at `expires_at` (none: the pass failed
// before it had one). An expired directory is a failed pass, so it takes the back-off rather
// than the short wait of a directory close to its end.
std::chrono::milliseconds wait_after_pass(std::optional<std::int64_t> expires_at, std::int64_t now,
                                          std::optional<std::uint8_t> random_byte);

}  // namespace venlox::relay
