#pragma once
// RFC 3339 timestamps read into UTC instants with nanoseconds, and the three
// written forms the system uses.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace venlox::api {

using UtcNanos = std::chrono::sys_time<std::chrono::nanoseconds>;
using UtcMillis = std::chrono::sys_time<std::chrono::milliseconds>;

// "2024-05-01T12:00:00Z", "2024-05-01 12:00:00.5+02:00", "...t...z": date, a
// "T", "t" or space, time, an optional fraction (digits past nine are dropped),
// then "Z"/"z" or a "+hh:mm"/"-hh:mm" offset. A second of 60 is a leap second
// and lands on the next second. Errors: "premature end of input", "input contains
// invalid characters", "input is out of range", "trailing input". Nanoseconds since
// the epoch reach the years 1677 to 2262: a time outside them is out of range.
[[nodiscard]] std::expected<UtcNanos, std::string> parse_rfc3339(std::string_view text);
// The same forms at millisecond precision (digits past the third are dropped), which
// reaches every four-digit year.
[[nodiscard]] std::expected<UtcMillis, std::string> parse_rfc3339_millis(std::string_view text);

// "2024-05-01T12:00:00.120+00:00": the fraction only when not zero, with 3, 6 or
// 9 digits, whichever is the shortest that holds it exactly.
std::string format_rfc3339_utc_offset(UtcNanos t);
// The current time in that form.
std::string now_rfc3339();

// "2024-05-01T12:00:00.120Z": always three millisecond digits (log lines).
std::string format_log_timestamp(UtcNanos t);
// The same form for any four-digit year.
std::string format_millis_timestamp(UtcMillis t);

// "2024-05-01T12:00:00.12Z"-style with the fraction trimmed as in
// format_rfc3339_utc_offset, but "Z" for the zero offset.
std::string format_rfc3339_z(UtcNanos t);

}  // namespace venlox::api
