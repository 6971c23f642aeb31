/*
 * Reads stored timestamps into a pair of UTC times and writes a time as RFC 3339 text.
 * parse_db_timestamp tries RFC 3339 first, then SQLite's text without a fraction, then with one;
 * each attempt starts its own Cursor, so a failed one leaves nothing behind. The pair holds two
 * equal times when the text has a fraction and times one second apart when it has none, since
 * whole-second text fits every instant within that second.
 */
#include "venlox/engine/mls/db_timestamp.hpp"

#include <cctype>

#include <fmt/core.h>

namespace venlox::engine::mls {

namespace {

using namespace std::chrono;

// A small cursor over the text: fixed-width digit fields and single characters.
struct Cursor {
  std::string_view text;
  // Never passes text.size(); the unsigned subtraction in digits() relies on that.
  std::size_t pos = 0;

  bool at_end() const { return pos == text.size(); }
  std::optional<int> digits(std::size_t width) {
    if (text.size() - pos < width) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      const char c = text[pos + i];
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      value = value * 10 + (c - '0');
    }
    // Moves only once the whole field has matched, so a failed read leaves the position unchanged.
    pos += width;
    return value;
  }
  bool take(char c) {
    if (pos < text.size() && text[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  bool take_any(std::string_view set) {
    if (pos < text.size() && set.find(text[pos]) != std::string_view::npos) {
      ++pos;
      return true;
    }
    return false;
  }
  // "." or "," and at least one digit: the fraction in nanoseconds (digits past the ninth
  // are read and dropped).
  std::optional<nanoseconds> fraction(std::string_view separators) {
    // No separator means a fraction of zero, not a failure; only a separator without digits fails.
    if (!take_any(separators)) return nanoseconds(0);
    std::int64_t value = 0;
    std::size_t count = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      if (count < 9) value = value * 10 + (text[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return std::nullopt;
    // Scales up to nine digits: ".25" gives value 25 and count 2, and seven multiplications make
    // it 250000000 ns.
    for (std::size_t i = count; i < 9; ++i) value *= 10;
    return nanoseconds(value);
  }
};

// "YYYY-MM-DD", `separator`, "HH:MM:SS" as a UTC time; none when a field is out of range.
std::optional<UtcTime> date_and_time(Cursor& in, std::string_view separators) {
  auto year = in.digits(4);
  if (!year || !in.take('-')) return std::nullopt;
  auto month = in.digits(2);
  if (!month || !in.take('-')) return std::nullopt;
  auto day = in.digits(2);
  if (!day || !in.take_any(separators)) return std::nullopt;
  auto hour = in.digits(2);
  if (!hour || !in.take(':')) return std::nullopt;
  auto minute = in.digits(2);
  if (!minute || !in.take(':')) return std::nullopt;
  auto second = in.digits(2);
  if (!second) return std::nullopt;
  const year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                            std::chrono::day(static_cast<unsigned>(*day))};
  // Second 60 is let through for leap seconds and rolls over in the sum below: 23:59:60 becomes
  // 00:00:00 of the next day. Hour 24 is refused.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  return UtcTime(sys_days(date)) + hours(*hour) + minutes(*minute) + seconds(*second);
}

std::optional<UtcTime> rfc3339(std::string_view text) {
  Cursor in{text};
  auto time = date_and_time(in, "Tt ");
  if (!time) return std::nullopt;
  auto fraction = in.fraction(".,");
  if (!fraction) return std::nullopt;
  *time += *fraction;
  // Nothing may follow the zone letter; trailing text makes the whole parse fail.
  if (in.take_any("Zz")) return in.at_end() ? time : std::nullopt;
  const bool ahead = in.take('+');
  if (!ahead && !in.take('-')) return std::nullopt;
  auto offset_hours = in.digits(2);
  if (!offset_hours || !in.take(':')) return std::nullopt;
  auto offset_minutes = in.digits(2);
  if (!offset_minutes || !in.at_end() || *offset_hours > 23 || *offset_minutes > 59) return std::nullopt;
  const auto offset = hours(*offset_hours) + minutes(*offset_minutes);
  // Local time ahead of UTC has its offset subtracted: 12:00:00+02:00 is 10:00:00 UTC, and
  // 12:00:00-02:00 is 14:00:00 UTC.
  return ahead ? *time - offset : *time + offset;
}

// SQLite's datetime text, with a fraction when `with_fraction`.
std::optional<UtcTime> sqlite_text(std::string_view text, bool with_fraction) {
  Cursor in{text};
  auto time = date_and_time(in, " ");
  if (!time) return std::nullopt;
  if (with_fraction) {
    // fraction() accepts a missing separator as zero, so the dot is demanded here first.
    if (in.pos >= text.size() || text[in.pos] != '.') return std::nullopt;
    auto fraction = in.fraction(".");
    if (!fraction) return std::nullopt;
    *time += *fraction;
  }
  return in.at_end() ? time : std::nullopt;
}

}  // namespace

std::string to_rfc3339(UtcTime time) {
  // Rounds down instead of toward zero, which keeps the time of day non-negative before 1970: one
  // second before the epoch is 1969-12-31 23:59:59.
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{floor<nanoseconds>(time - day)};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  const auto nanos = clock.subseconds().count();
  if (nanos != 0) {
    // Picks the shortest of three, six or nine digits that loses nothing: 250000000 ns prints as
    // ".250" and 1500 ns as ".000001500"; a zero fraction prints nothing.
    if (nanos % 1'000'000 == 0)
      out += fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0)
      out += fmt::format(".{:06}", nanos / 1'000);
    else
      out += fmt::format(".{:09}", nanos);
  }
  return out + "+00:00";
}

std::optional<DbTimestamp> parse_db_timestamp(std::string_view text) {
  if (auto instant = rfc3339(text)) {
    const bool fractional = text.find_first_of(".,") != std::string_view::npos;
    return DbTimestamp{*instant, fractional ? *instant : *instant + seconds(1)};
  }
  // Text gets this far without a zone, because rfc3339() insists on a letter or an offset; the
  // time is then taken as UTC.
  if (auto instant = sqlite_text(text, false)) return DbTimestamp{*instant, *instant + seconds(1)};
  if (auto instant = sqlite_text(text, true)) return DbTimestamp{*instant, *instant};
  return std::nullopt;
}

}  // namespace venlox::engine::mls
