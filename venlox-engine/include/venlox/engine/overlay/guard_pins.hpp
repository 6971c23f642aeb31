#pragma once
// The two guard relays every multi-hop path enters through, pinned by address and
// certificate hash for 30 days and remembered in "overlay-guards.json" across restarts. A pin
// dies with age, with its relay leaving the admitted candidates, or with a new certificate;
// a fresh guard prefers a region the surviving pin does not cover.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/api/json.hpp"
#include "venlox/relay/path.hpp"

namespace venlox::engine::overlay {

inline constexpr std::string_view kGuardFileName = "overlay-guards.json";
inline constexpr std::int64_t kGuardPinLifetimeSeconds = 2'592'000;  // 30 days
inline constexpr std::size_t kGuardCount = 2;

struct PinnedGuard {
  std::string addr;
  std::string cert_sha256_b64;
  std::int64_t pinned_at = 0;
  friend bool operator==(const PinnedGuard&, const PinnedGuard&) = default;
};

struct GuardFile {
  std::uint32_t version = 0;
  std::vector<PinnedGuard> guards;
};

std::expected<GuardFile, api::JsonError> parse_guard_file(std::string_view bytes);
std::expected<PinnedGuard, api::JsonError> parse_pinned_guard(std::string_view bytes);
// Version 1, two-space indentation, no trailing newline.
std::string write_guard_file(const std::vector<PinnedGuard>& pins);

// A uniform draw in [0, below) for the guard shuffle; the program's draws come from the
// cryptographic generator, a test's from its own sequence.
using GuardDraw = std::function<std::size_t(std::size_t below)>;
GuardDraw secure_guard_draw();

// Standard base64 of the SHA-256 of a DER certificate.
std::string cert_sha256_b64(const crypto::Bytes& cert);

struct GuardState {
  explicit GuardState(std::optional<std::filesystem::path> file_path, GuardDraw guard_draw = secure_guard_draw())
      : file(std::move(file_path)), draw(std::move(guard_draw)) {}
  const std::optional<std::filesystem::path> file;  // none: pins in memory only
  const GuardDraw draw;
  std::mutex mutex;  // over `pins` and `changes`
  std::optional<std::vector<PinnedGuard>> pins;  // absent until first loaded
  std::uint64_t changes = 0;  // how many times the cached list has changed
  // The file is rewritten in place, one writer at a time, and never with a list older than
  // the one last written (connects that changed the pins may reach the write in any order).
  std::mutex write_mutex;  // over `written`
  std::uint64_t written = 0;  // the change whose list the file holds
};

// The guard list: positions in `relays` of the guards among the admitted `candidates`
// (positions in `relays` too, in candidate order), at Unix time `now`.
std::vector<std::size_t> select_guards(GuardState& guards, const std::vector<std::size_t>& candidates,
                                       const std::vector<relay::PoolRelay>& relays, std::int64_t now);

// The same choice made when a new directory arrives, but only over pins already held: a
// revoked or departed guard is replaced at once rather than at the next connection, while a
// device that has pinned nothing yet writes nothing.
void settle_guard_pins(GuardState& guards, const std::vector<std::size_t>& candidates,
                       const std::vector<relay::PoolRelay>& relays, std::int64_t now);

}  // namespace venlox::engine::overlay
