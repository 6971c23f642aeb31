// Times as exports write them, to Unix milliseconds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "venlox/import/export_time.hpp"

namespace venlox::import {
namespace {

// Pins how times in exports become Unix milliseconds, and which texts and numbers give no time at
// all. The first test feeds whole texts to the parser; the next three take its kind of arithmetic
// apart, with snowflake ids, two-digit fields and the multiplication by 1000 at the edge of the
// signed range. The last test covers date-times without a zone, whose result depends on the
// process's TZ variable, so it changes that shared state and has to put it back.
TEST(ExportTime, ParsesDateTimesAndSecondsTexts) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> ms;
  };
  constexpr std::int64_t kAt = 1709634030500;  // 2024-03-05T10:20:30.5Z
  // An offset is subtracted to reach UTC: 10:20:30.5 at +01:00 is an hour before kAt, and at
  // -02:30 it is 9000000 ms after. Fractions are cut to three digits, not rounded, so .123987
  // gives 123.
  const Case cases[] = {
      {"2024-03-05T10:20:30.5Z", kAt},
      {"2024-03-05T10:20:30.5+01:00", kAt - 3600000},
      {"2024-03-05T10:20:30.5-02:30", kAt + 9000000},
      {"2024-03-05t10:20:30.500z", std::nullopt},  // no capital T: read as seconds, which it is not
      {"2024-03-05 10:20:30.5Z", std::nullopt},
      {"2024-03-05T10:20:30.5z", kAt},
      {"  2024-03-05T10:20:30.123987Z\u2003", 1709634030123},
      {"2024-03-05T10:20:30Z", 1709634030000},
      {"2024-03-05T10:20:30", std::nullopt},       // no zone
      {"2024-03-05T10:20:30.Z", std::nullopt},     // a point without a digit
      {"2024-03-05T10:20:30.5+0100", std::nullopt},
      {"2024-03-05T10:20:30.5+01:00x", std::nullopt},
      {"2024-03-05T10:20:30.5Zx", std::nullopt},
      {"2024-02-31T00:00:00Z", 1709337600000},     // taken as 2 March 2024
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-03-32T00:00:00Z", std::nullopt},
      {"2024-03-05T24:00:00Z", std::nullopt},
      {"2024-03-05T10:60:00Z", std::nullopt},
      {"2016-12-31T23:59:60Z", 1483228800000},     // a leap second lands on the next second
      {"1970-01-01T00:00:00Z", std::nullopt},      // not after the epoch
      {"1970-01-01T00:00:00.001Z", 1},
      {"1970-01-01T00:30:00+01:00", std::nullopt},
      {"24-03-05T10:20:30Z", std::nullopt},
      {"1700000000.123456", 1700000000123},
      {"1700000000", 1700000000000},
      {"1700000000.5", 1700000000500},
      {"1700000000.", 1700000000000},
      {"+1700000000", 1700000000000},
      {"++1700000000", std::nullopt},
      {"-1700000000", std::nullopt},
      {"-", std::nullopt},
      {"0", std::nullopt},
      {"0.000", std::nullopt},
      {"0.001", 1},
      {"", std::nullopt},
      {"17e8", std::nullopt},
      {"1700000000.5a", std::nullopt},
      {"9223372036854775", 9223372036854775000},
      {"9223372036854775.807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775.808", std::nullopt},       // past the signed range, never wrapped
      {"18446744073709551616", std::nullopt},       // past u64 itself
  };
  for (const auto& c : cases) EXPECT_EQ(parse_time_text(c.text), c.ms) << c.text;
}

// The upper 42 bits of an id are milliseconds counted from 1420070400000, so an id below 1 << 22
// gives exactly that base. For 175928847299117063 the shift by 22 leaves 41944705796, and the sum
// is 1462015105796.
TEST(ExportTime, SnowflakesCarryTheirCreationTime) {
  EXPECT_EQ(snowflake_time_ms(0), 1420070400000);
  EXPECT_EQ(snowflake_time_ms((1ULL << 22) - 1), 1420070400000);
  EXPECT_EQ(snowflake_time_ms(175928847299117063ULL), 1462015105796);
  EXPECT_EQ(snowflake_time_ms(std::numeric_limits<std::uint64_t>::max()), 1420070400000 + (1LL << 42) - 1);
}

// The position is a byte offset, and both bytes must lie inside the text: "12" at 1 has one byte
// left and at 5 none, and both answer nothing instead of reading past the end.
TEST(ExportTime, TwoDigitsOnlyInsideTheTextAndOnBoundaries) {
  EXPECT_EQ(two_digits_at("a07", 1), 7u);
  EXPECT_EQ(two_digits_at("99", 0), 99u);
  EXPECT_EQ(two_digits_at("9", 0), std::nullopt);
  EXPECT_EQ(two_digits_at("12", 1), std::nullopt);
  EXPECT_EQ(two_digits_at("12", 5), std::nullopt);
  EXPECT_EQ(two_digits_at("1a", 0), std::nullopt);
  EXPECT_EQ(two_digits_at("12\x80", 0), std::nullopt);  // the pair ends inside a sequence
}

TEST(ExportTime, MillisecondsThatDoNotFitAreNoTime) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(millis_from_seconds(1700000000), 1700000000000);
  EXPECT_EQ(millis_from_seconds(1700000000, 999), 1700000000999);
  // kMax / 1000 is 9223372036854775 with a remainder of 807, so these seconds and milliseconds add
  // up to kMax exactly. One more millisecond, or one more second, must give nothing.
  EXPECT_EQ(millis_from_seconds(kMax / 1000, kMax % 1000), kMax);
  EXPECT_EQ(millis_from_seconds(kMax / 1000, kMax % 1000 + 1), std::nullopt);
  EXPECT_EQ(millis_from_seconds(kMax / 1000 + 1), std::nullopt);
  EXPECT_EQ(millis_from_seconds(std::numeric_limits<std::uint64_t>::max()), std::nullopt);
  EXPECT_EQ(millis_from_unsigned(static_cast<std::uint64_t>(kMax)), kMax);
  EXPECT_EQ(millis_from_unsigned(static_cast<std::uint64_t>(kMax) + 1), std::nullopt);
  // Zero passes here, although parse_time_text refuses "0": the conversion checks the range, not
  // whether the time lies after the epoch.
  EXPECT_EQ(millis_from_unsigned(0), 0);
}

// A zone-less date-time is this machine's local time: the same text is an earlier instant
// east of Greenwich; a date that does not exist, another shape or a zone written out is none.
TEST(ExportTime, AZonelessDateTimeIsReadAsLocalTime) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> utc;  // the value with TZ=UTC; Kolkata's is 5.5 hours less
  };
  // Stricter than parse_time_text: second 60 and 29 February 2019 are refused here, while the
  // other parser carries a leap second and 31 February forward.
  const Case cases[] = {
      {"2019-05-13T10:44:29", 1557744269},
      {" 2019-05-13T10:44:29 ", 1557744269},
      {"2020-02-29T12:00:00", 1582977600},
      {"2019-02-29T12:00:00", std::nullopt},
      {"2019-04-31T12:00:00", std::nullopt},
      {"2019-05-13T24:00:00", std::nullopt},
      {"2019-05-13T10:44:60", std::nullopt},
      {"2019-05-13 10:44:29", std::nullopt},
      {"2019-05-13T10:44:29Z", std::nullopt},
      {"2019-05-13T10:44", std::nullopt},
      {"1969-12-31T00:00:00", std::nullopt},
      {"", std::nullopt},
  };
  const char* saved = std::getenv("TZ");
  // Copied into a string before the loop, because setenv may invalidate the pointer that getenv
  // returned.
  const std::optional<std::string> old_zone = saved ? std::optional<std::string>(saved) : std::nullopt;
  // Kolkata is 19800 seconds ahead of UTC, so 1557744269 becomes 1557724469 there. tzset must
  // follow each setenv, or the C library may go on using the previous zone.
  for (const auto& [zone, offset] : {std::pair{"UTC", std::int64_t{0}}, std::pair{"Asia/Kolkata", std::int64_t{19800}}}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(zone) + " " + c.text);
      EXPECT_EQ(local_time_seconds(c.text), c.utc ? std::optional<std::int64_t>(*c.utc - offset) : std::nullopt);
    }
  }
  // A variable that was unset is removed again, not set to an empty text, so tests run later in
  // this process see the environment they would have seen without this one.
  if (old_zone) ::setenv("TZ", old_zone->c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace venlox::import
