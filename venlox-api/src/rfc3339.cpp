/*
 * Reads RFC 3339 timestamps into nanosecond or millisecond UTC time points and formats such points
 * as text. parse_instant does the reading with a Cursor that moves strictly left to right, and
 * yields whole seconds and a fraction apart, so each public parser can apply its own range and
 * precision. The formatters split the time point at midnight UTC into a date and a time of day,
 * and differ in their fraction digits and in ending with Z or +00:00. Parse errors are returned as
 * text.
 */
#include "venlox/api/rfc3339.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace venlox::api {
namespace {

using namespace std::chrono;

constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kInvalidCharacters = "input contains invalid characters";
constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kTrailing = "trailing input";

// A small cursor over the text; each reader reports the chrono-style error text.
struct Cursor {
  std::string_view text;
  std::size_t at = 0;

  // Takes exactly count digits, with no sign or space allowed. Text that ends early and a wrong
  // character give different errors, so the end is tested first.
  std::expected<int, std::string> digits(std::size_t count) {
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (at >= text.size()) return std::unexpected(std::string(kTooShort));
      const char c = text[at];
      if (c < '0' || c > '9') return std::unexpected(std::string(kInvalidCharacters));
      value = value * 10 + (c - '0');
      ++at;
    }
    return value;
  }

  // Consumes one character, which may be any of those in accepted: "Tt " lets T, t or a space part
  // the date from the time.
  std::expected<void, std::string> literal(std::string_view accepted) {
    if (at >= text.size()) return std::unexpected(std::string(kTooShort));
    if (accepted.find(text[at]) == std::string_view::npos) return std::unexpected(std::string(kInvalidCharacters));
    ++at;
    return {};
  }

  bool next_is(char c) const { return at < text.size() && text[at] == c; }
};

// Declares var in the calling scope and leaves the function on failure, so it works only where the
// return type takes a std::string error, and each var needs its own name.
#define VENLOX_RFC3339_TRY(var, expr)        \
  auto var = (expr);                         \
  if (!var) return std::unexpected(var.error())

struct Civil {
  year_month_day date;
  hh_mm_ss<nanoseconds> time;
};

Civil civil_of(UtcNanos t) {
  // floor rounds towards the past, so times before 1970 keep a time of day of zero or more: -1 ns
  // gives 1969-12-31 and 23:59:59.999999999.
  const auto day = floor<days>(t);
  return {year_month_day{day}, hh_mm_ss<nanoseconds>{t - day}};
}

std::string date_time_text(const Civil& c) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(c.date.year()),
                     static_cast<unsigned>(c.date.month()), static_cast<unsigned>(c.date.day()),
                     c.time.hours().count(), c.time.minutes().count(), c.time.seconds().count());
}

// "", ".120", ".000001", ".000000001": the shortest of 0, 3, 6, 9 digits.
std::string trimmed_fraction(nanoseconds sub) {
  const auto ns = sub.count();
  if (ns == 0) return {};
  // The coarsest unit is tried first: 120'000'000 ns also divides by 1'000 and would otherwise
  // print as .120000.
  if (ns % 1'000'000 == 0) return fmt::format(".{:03}", ns / 1'000'000);
  if (ns % 1'000 == 0) return fmt::format(".{:06}", ns / 1'000);
  return fmt::format(".{:09}", ns);
}

}  // namespace

namespace {

// The instant a text names, as whole seconds since the epoch and the nanoseconds past them.
struct ParsedInstant {
  sys_seconds second;
  nanoseconds fraction{0};
};

std::expected<ParsedInstant, std::string> parse_instant(std::string_view text) {
  Cursor in{text};
  VENLOX_RFC3339_TRY(y, in.digits(4));
  VENLOX_RFC3339_TRY(dash1, in.literal("-"));
  VENLOX_RFC3339_TRY(mo, in.digits(2));
  VENLOX_RFC3339_TRY(dash2, in.literal("-"));
  VENLOX_RFC3339_TRY(d, in.digits(2));
  VENLOX_RFC3339_TRY(sep, in.literal("Tt "));
  VENLOX_RFC3339_TRY(h, in.digits(2));
  VENLOX_RFC3339_TRY(colon1, in.literal(":"));
  VENLOX_RFC3339_TRY(mi, in.digits(2));
  VENLOX_RFC3339_TRY(colon2, in.literal(":"));
  VENLOX_RFC3339_TRY(s, in.digits(2));
  std::int64_t nanos = 0;
  if (in.next_is('.')) {
    ++in.at;
    std::size_t count = 0;
    while (in.at < text.size() && text[in.at] >= '0' && text[in.at] <= '9') {
      // Digits past the ninth are read but dropped, not rounded.
      if (count < 9) nanos = nanos * 10 + (text[in.at] - '0');
      ++count;
      ++in.at;
    }
    if (count == 0) return std::unexpected(std::string(in.at >= text.size() ? kTooShort : kInvalidCharacters));
    // Scales short fractions to nanoseconds: .12 gives 12 with count 2, and seven multiplications
    // make it 120'000'000.
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
  }
  int offset_minutes = 0;
  if (in.at >= text.size()) return std::unexpected(std::string(kTooShort));
  const char zone = text[in.at++];
  if (zone == '+' || zone == '-') {
    VENLOX_RFC3339_TRY(oh, in.digits(2));
    VENLOX_RFC3339_TRY(colon3, in.literal(":"));
    VENLOX_RFC3339_TRY(om, in.digits(2));
    if (*oh > 23 || *om > 59) return std::unexpected(std::string(kOutOfRange));
    // The offset is local time minus UTC, so it is subtracted below: -05:30 gives -330, and 10:00
    // local becomes 15:30 UTC.
    offset_minutes = (*oh * 60 + *om) * (zone == '-' ? -1 : 1);
  } else if (zone != 'Z' && zone != 'z') {
    return std::unexpected(std::string(kInvalidCharacters));
  }
  if (in.at != text.size()) return std::unexpected(std::string(kTrailing));

  const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // Second 60 is let through, as leap seconds use it, and the sum below carries it over: 23:59:60
  // becomes 00:00:00 of the next day. date.ok() refuses days the month does not have, such as
  // 02-30.
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 60) return std::unexpected(std::string(kOutOfRange));
  const sys_seconds local = sys_days{date} + hours{*h} + minutes{*mi} + seconds{*s};
  return ParsedInstant{.second = local - minutes{offset_minutes}, .fraction = nanoseconds{nanos}};
}

}  // namespace

std::expected<UtcNanos, std::string> parse_rfc3339(std::string_view text) {
  auto instant = parse_instant(text);
  if (!instant) return std::unexpected(std::move(instant.error()));
  // Nanoseconds since the epoch reach from 1677 to 2262; a time outside is out of range
  // here rather than wrapped round to another one.
  constexpr auto kReach = duration_cast<seconds>(nanoseconds::max()) - seconds{1};
  const seconds since_epoch = instant->second.time_since_epoch();
  // Compared in seconds, before the conversion to nanoseconds could overflow; the second held back
  // in kReach leaves room for the fraction added below.
  if (since_epoch > kReach || since_epoch < -kReach) return std::unexpected(std::string(kOutOfRange));
  return UtcNanos{instant->second} + instant->fraction;
}

std::expected<UtcMillis, std::string> parse_rfc3339_millis(std::string_view text) {
  auto instant = parse_instant(text);
  if (!instant) return std::unexpected(std::move(instant.error()));
  // Four-digit years lie well within 64-bit milliseconds, so no range check is needed; digits
  // below a millisecond are dropped.
  return UtcMillis{instant->second} + floor<milliseconds>(instant->fraction);
}

#undef VENLOX_RFC3339_TRY

std::string format_rfc3339_utc_offset(UtcNanos t) {
  const Civil c = civil_of(t);
  return date_time_text(c) + trimmed_fraction(c.time.subseconds()) + "+00:00";
}

std::string now_rfc3339() {
  return format_rfc3339_utc_offset(time_point_cast<nanoseconds>(system_clock::now()));
}

std::string format_millis_timestamp(UtcMillis t) {
  const auto day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> time{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

std::string format_log_timestamp(UtcNanos t) {
  const Civil c = civil_of(t);
  // Cuts to milliseconds without rounding, so .9996 prints as .999 and never carries into the
  // seconds.
  return fmt::format("{}.{:03}Z", date_time_text(c), c.time.subseconds().count() / 1'000'000);
}

std::string format_rfc3339_z(UtcNanos t) {
  const Civil c = civil_of(t);
  return date_time_text(c) + trimmed_fraction(c.time.subseconds()) + "Z";
}

}  // namespace venlox::api
