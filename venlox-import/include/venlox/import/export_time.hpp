#pragma once
// Times as chat exports write them (Discord ids, RFC 3339 texts, Unix seconds with a fraction
// as Slack's "ts" and Telegram's edit times), turned into milliseconds since 1970-01-01 UTC.
// A time whose milliseconds a signed 64-bit number cannot hold is no time: every reader leaves
// such a message out (and counts it) rather than store a wrapped, negative time.
#include <cstdint>
#include <optional>
#include <string_view>

namespace venlox::import {

// The Discord epoch, 2015-01-01T00:00:00Z, in Unix milliseconds.
inline constexpr std::int64_t kDiscordEpochMs = 1420070400000;

// An unsigned decimal text as exports write ids, seconds and bit sets: one optional leading
// "+", then decimal digits only, within 64 bits; none for anything else (empty, a lone "+", a
// "-", white space, a value past 2^64-1).
std::optional<std::uint64_t> unsigned_decimal(std::string_view text);

// A Discord id's creation time: (id >> 22) + the Discord epoch.
std::int64_t snowflake_time_ms(std::uint64_t id);

// An RFC 3339 date-time with a zone ("2024-03-05T10:20:30.5Z", "...+01:00"; the separator
// may be "T", "t" or a space, and the text must hold a capital T somewhere), or Unix seconds
// with an optional fraction and one optional leading "+" ("1700000000.123"). Unicode white
// space around it is ignored; only the first three fraction digits count. None for anything
// else, for a time at or before 1970-01-01T00:00:00Z, and for one past the signed range.
std::optional<std::int64_t> parse_time_text(std::string_view text);

// A date-time without a zone as older Telegram Desktop exports write it
// ("2019-05-13T10:44:29"), taken as a local time of this machine (the TZ rule in force), in
// Unix seconds. None for another shape, a field out of its range (a 30 February included), a
// time before 1970 and one the clock cannot hold.
std::optional<std::int64_t> local_time_seconds(std::string_view text);

// The value 0..99 of the two ASCII digits at `position`, when both lie inside the text on
// character boundaries; none otherwise.
std::optional<unsigned> two_digits_at(std::string_view text, std::size_t position);

// The checked conversions the readers use. Seconds (times 1000, plus `extra_ms`) or
// milliseconds as the source gives them; none when the result does not fit a signed 64-bit
// number.
std::optional<std::int64_t> millis_from_seconds(std::uint64_t seconds, std::uint64_t extra_ms = 0);
std::optional<std::int64_t> millis_from_unsigned(std::uint64_t millis);

}  // namespace venlox::import
