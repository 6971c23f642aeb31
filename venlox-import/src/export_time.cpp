/*
 * Turns the time texts and numbers of exports into whole milliseconds or seconds since 1970,
 * giving nullopt for what is malformed or out of range. parse_time_text trims its input and hands
 * it to a date parser with a zone or to a decimal seconds parser; local_time_seconds reads a date
 * without a zone in the machine's own. They share two_digits_at for fixed columns and
 * millis_from_seconds for the overflow limit. No state is kept between calls, though the local
 * reading depends on the process's time zone.
 */
#include "venlox/import/export_time.hpp"

#include <ctime>
#include <limits>

#include "venlox/text/utf8.hpp"

namespace venlox::import {
namespace {

// Results are signed, so the largest signed value bounds the unsigned arithmetic.
constexpr std::uint64_t kMaxMillis = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True unless the byte at the position is a UTF-8 continuation byte, that is, of the form
// 10xxxxxx. The position must not exceed the text's size.
bool on_boundary(std::string_view text, std::size_t position) {
  return position == text.size() || (static_cast<unsigned char>(text[position]) & 0xC0) != 0x80;
}

// Days from 1970-01-01 to the date in the proleptic Gregorian calendar; the day is not
// checked against the month's length, so the 31st of February is the 2nd or 3rd of March.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  year -= month <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted to round down: year -1 gives era
  // -1 and year of era 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // An era of 400 years has 146097 days, and 719468 moves the origin to 1970. For 1970-01-01: era
  // 4, year of era 369, day of year 306, day of era 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

unsigned days_in_month(int year, unsigned month) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month must be 1 to 12, as it indexes the table; the caller checks that first.
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The first three digits of a fraction as milliseconds, padded on the right.
std::int64_t fraction_millis(std::string_view digits) {
  std::int64_t ms = 0;
  // "5" gives 500, "1234567" gives 123 and empty text gives 0; further digits are cut off, not
  // rounded.
  for (std::size_t i = 0; i < 3; ++i) ms = ms * 10 + (i < digits.size() ? digits[i] - '0' : 0);
  return ms;
}

std::optional<std::int64_t> parse_date_time(std::string_view t) {
  // The length test comes first, so the fixed positions up to 18 can be read without further
  // checks.
  if (t.size() < 19 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') ||
      t[13] != ':' || t[16] != ':')
    return std::nullopt;
  for (std::size_t i = 0; i < 4; ++i)
    if (!is_digit(t[i])) return std::nullopt;
  const auto month = two_digits_at(t, 5);
  const auto day = two_digits_at(t, 8);
  const auto hour = two_digits_at(t, 11);
  const auto minute = two_digits_at(t, 14);
  const auto second = two_digits_at(t, 17);
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (!month || *month < 1 || *month > 12 || !day || *day < 1 || *day > 31 || !hour || *hour > 23 || !minute ||
      *minute > 59 || !second || *second > 60)
    return std::nullopt;
  std::size_t at = 19;
  std::int64_t millis = 0;
  if (at < t.size() && t[at] == '.') {
    const std::size_t start = ++at;
    while (at < t.size() && is_digit(t[at])) ++at;
    // A point must be followed by at least one digit.
    if (at == start) return std::nullopt;
    millis = fraction_millis(t.substr(start, at - start));
  }
  std::int64_t offset_minutes = 0;
  // A zone is required, and it must end the text: the length tests refuse trailing characters and
  // keep t[at] in bounds.
  if (at + 1 == t.size() && (t[at] == 'Z' || t[at] == 'z')) {
    offset_minutes = 0;
  } else if (at + 6 == t.size() && (t[at] == '+' || t[at] == '-') && t[at + 3] == ':') {
    const auto hh = two_digits_at(t, at + 1);
    const auto mm = two_digits_at(t, at + 4);
    if (!hh || !mm) return std::nullopt;
    const std::int64_t offset = static_cast<std::int64_t>(*hh) * 60 + *mm;
    offset_minutes = t[at] == '+' ? offset : -offset;
  } else {
    return std::nullopt;
  }
  const std::int64_t year = (t[0] - '0') * 1000 + (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
  // The offset is taken away to reach UTC: 12:00+02:00 is 10:00 UTC.
  const std::int64_t minutes = (days_from_civil(year, *month, *day) * 24 + *hour) * 60 + *minute - offset_minutes;
  const std::int64_t result = minutes * 60000 + static_cast<std::int64_t>(*second) * 1000 + millis;
  // 1970-01-01T00:00:00Z itself is refused too, so a returned time is always above zero.
  if (result <= 0) return std::nullopt;
  return result;
}

// "1700000000.123456" gives 1700000000123. "5." is read as five seconds, while ".5" is refused for
// its empty whole part, and a minus sign fails the digit test.
std::optional<std::int64_t> parse_seconds(std::string_view t) {
  const std::size_t point = t.find('.');
  std::string_view whole = t.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view{} : t.substr(point + 1);
  if (whole.starts_with('+')) whole.remove_prefix(1);
  if (whole.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  for (char c : whole) {
    if (!is_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned overflow would wrap silently.
    if (seconds > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    seconds = seconds * 10 + digit;
  }
  for (char c : fraction)
    if (!is_digit(c)) return std::nullopt;
  const auto result = millis_from_seconds(seconds, static_cast<std::uint64_t>(fraction_millis(fraction)));
  if (!result || *result == 0) return std::nullopt;
  return result;
}

}  // namespace

std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Keeps value * 10 + digit within 64 bits: 18446744073709551615 passes, and the same number
    // ending in 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// A snowflake's upper 42 bits count milliseconds from Discord's epoch, so id 4194304 (1 << 22) is
// one millisecond after it.
std::int64_t snowflake_time_ms(std::uint64_t id) { return static_cast<std::int64_t>(id >> 22) + kDiscordEpochMs; }

std::optional<unsigned> two_digits_at(std::string_view text, std::size_t position) {
  // The position is compared before the subtraction, which would otherwise wrap around.
  if (position > text.size() || text.size() - position < 2) return std::nullopt;
  if (!on_boundary(text, position) || !on_boundary(text, position + 2)) return std::nullopt;
  if (!is_digit(text[position]) || !is_digit(text[position + 1])) return std::nullopt;
  return static_cast<unsigned>((text[position] - '0') * 10 + (text[position + 1] - '0'));
}

std::optional<std::int64_t> parse_time_text(std::string_view text) {
  const std::string_view t = venlox::text::trim_unicode_white_space(text);
  // A capital T marks a date and time; other text has to be a count of seconds.
  if (t.find('T') != std::string_view::npos) return parse_date_time(t);
  return parse_seconds(t);
}

std::optional<std::int64_t> local_time_seconds(std::string_view text) {
  const std::string_view t = venlox::text::trim_unicode_white_space(text);
  if (t.size() != 19 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') return std::nullopt;
  for (std::size_t i = 0; i < 4; ++i)
    if (!is_digit(t[i])) return std::nullopt;
  const auto month = two_digits_at(t, 5);
  const auto day = two_digits_at(t, 8);
  const auto hour = two_digits_at(t, 11);
  const auto minute = two_digits_at(t, 14);
  const auto second = two_digits_at(t, 17);
  if (!month || *month < 1 || *month > 12 || !day || *day < 1 || *day > 31 || !hour || *hour > 23 || !minute ||
      *minute > 59 || !second || *second > 59)
    return std::nullopt;
  const int year = (t[0] - '0') * 1000 + (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
  // mktime would quietly turn 30 February into a day in March, so the day is checked against its
  // month here.
  if (*day > days_in_month(year, *month)) return std::nullopt;
  std::tm local{};
  // std::tm counts years from 1900 and months from 0.
  local.tm_year = year - 1900;
  local.tm_mon = static_cast<int>(*month) - 1;
  local.tm_mday = static_cast<int>(*day);
  local.tm_hour = static_cast<int>(*hour);
  local.tm_min = static_cast<int>(*minute);
  local.tm_sec = static_cast<int>(*second);
  local.tm_isdst = -1;  // the zone's own rule decides whether summer time was in force
  const std::time_t seconds = std::mktime(&local);
  // -1 is also 1969-12-31T23:59:59 UTC, which is before 1970 all the same.
  if (seconds < 0) return std::nullopt;
  return static_cast<std::int64_t>(seconds);
}

std::optional<std::int64_t> millis_from_seconds(std::uint64_t seconds, std::uint64_t extra_ms) {
  // The limit is 9223372036854775 seconds; at that value 807 more milliseconds still fit, and the
  // second test refuses 808.
  if (seconds > kMaxMillis / 1000) return std::nullopt;
  const std::uint64_t whole = seconds * 1000;
  if (extra_ms > kMaxMillis - whole) return std::nullopt;
  return static_cast<std::int64_t>(whole + extra_ms);
}

std::optional<std::int64_t> millis_from_unsigned(std::uint64_t millis) {
  if (millis > kMaxMillis) return std::nullopt;
  return static_cast<std::int64_t>(millis);
}

}  // namespace venlox::import
