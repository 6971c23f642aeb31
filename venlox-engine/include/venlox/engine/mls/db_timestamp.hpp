#pragma once
// Timestamps the engine stores, sends and reads back: RFC 3339 text in UTC, and the
// reading of a timestamp from the local database or the delivery service together with an
// upper bound, so whole-second texts compare safely with finer ones.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace venlox::engine::mls {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// "2026-03-01T08:05:09.250+00:00": the fraction only when there is one, in 3, 6 or 9
// digits, the fewest that show it exactly.
std::string to_rfc3339(UtcTime time);

// A timestamp and the latest instant it may stand for: the instant itself when the text
// carries a fraction of a second, one second later when it names a whole second.
struct DbTimestamp {
  UtcTime instant;
  UtcTime upper_bound;
};
// RFC 3339 with any offset, or SQLite's "YYYY-MM-DD HH:MM:SS" with or without a fraction,
// taken as UTC; none for anything else.
std::optional<DbTimestamp> parse_db_timestamp(std::string_view text);

}  // namespace venlox::engine::mls
