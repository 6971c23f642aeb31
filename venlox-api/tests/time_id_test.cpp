/*
 * Checks reading and writing of RFC 3339 times and of ULIDs, whose text starts with a millisecond
 * timestamp. Times are read at two widths: nanoseconds, which cover a limited span of years, and
 * milliseconds, which reach all four-digit years. Expected instants come from the helper `at`, so
 * the parser is compared with calendar arithmetic from the standard library. The ULID tests use
 * fixed bytes for the layout and fresh ids for order and uniqueness.
 */
#include <array>
#include <set>

#include <gtest/gtest.h>

#include "venlox/api/rfc3339.hpp"
#include "venlox/api/ulid.hpp"

namespace venlox::api {
namespace {

using namespace std::chrono;

// Builds the instant from UTC calendar parts. The sum is held in 64-bit nanoseconds, so it works
// only for dates from late 1677 to early 2262.
UtcNanos at(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t ns = 0) {
  return UtcNanos{sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns}};
}

TEST(Rfc3339, ParsesOffsetsFractionsAndSeparators) {
  // The offset is subtracted to reach UTC: 14:30 at +02:30 is 12:00, and 23:00 at -13:00 is 12:00
  // on the next day. A tenth fraction digit is dropped, not rounded. Second 60 becomes the first
  // second of the next minute, here the next year. The 1969 case lies before the epoch, where the
  // count is negative.
  const std::vector<std::pair<std::string, UtcNanos>> cases = {
      {"2024-05-01T12:00:00Z", at(2024, 5, 1, 12, 0, 0)},
      {"2024-05-01t12:00:00z", at(2024, 5, 1, 12, 0, 0)},
      {"2024-05-01 12:00:00+00:00", at(2024, 5, 1, 12, 0, 0)},
      {"2024-05-01T14:30:00+02:30", at(2024, 5, 1, 12, 0, 0)},
      {"2024-04-30T23:00:00-13:00", at(2024, 5, 1, 12, 0, 0)},
      {"2024-05-01T12:00:00.5Z", at(2024, 5, 1, 12, 0, 0, 500'000'000)},
      {"2024-05-01T12:00:00.123456789Z", at(2024, 5, 1, 12, 0, 0, 123'456'789)},
      {"2024-05-01T12:00:00.1234567891Z", at(2024, 5, 1, 12, 0, 0, 123'456'789)},
      {"2016-12-31T23:59:60Z", at(2017, 1, 1, 0, 0, 0)},
      {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0)},
      {"1969-12-31T23:59:59.999Z", at(1969, 12, 31, 23, 59, 59, 999'000'000)},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_rfc3339(text).value(), expected) << text;
}

TEST(Rfc3339, RefusesMalformedTexts) {
  // A text that stops too early, one with a wrong character, one with extra text after the offset
  // and one with an impossible value get different messages. An offset needs its colon, so +0200
  // is refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-05-01T12:00:00", "premature end of input"},
      {"2024-05-01", "premature end of input"},
      {"2024-05-01X12:00:00Z", "input contains invalid characters"},
      {"2024-05-01T12:00:00.Z", "input contains invalid characters"},
      {"2024-05-01T12:00:00+0200", "input contains invalid characters"},
      {"2024-05-01T12:00:00Zjunk", "trailing input"},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"2024-13-01T00:00:00Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024-05-01T12:00:00+24:00", "input is out of range"},
      // Past what nanoseconds since the epoch hold: refused, never wrapped round to another time.
      {"2262-04-12T00:00:00Z", "input is out of range"},
      {"2999-12-31T23:59:59.999Z", "input is out of range"},
      {"1677-09-21T00:00:00Z", "input is out of range"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_rfc3339(text).error(), expected) << text;
}

TEST(Rfc3339, MillisecondsReachEveryFourDigitYear) {
  using std::chrono::milliseconds;
  // The fraction is cut to three digits, so 9999-12-31T23:59:59.9999999Z stays in year 9999. An
  // offset may move the time into year 0000, which is still written with four digits.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2999-12-31T23:59:59.999Z", "2999-12-31T23:59:59.999Z"},
      {"9999-12-31T23:59:59.9999999Z", "9999-12-31T23:59:59.999Z"},
      {"0001-01-01T00:30:00+01:00", "0000-12-31T23:30:00.000Z"},
      {"2024-05-01 12:00:00.5+02:00", "2024-05-01T10:00:00.500Z"},
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00.000Z"},
  };
  for (const auto& [text, written] : cases) {
    auto read = parse_rfc3339_millis(text);
    ASSERT_TRUE(read) << text << ": " << read.error();
    EXPECT_EQ(format_millis_timestamp(*read), written) << text;
  }
  // Adding one millisecond carries through every part up to the year.
  EXPECT_EQ(format_millis_timestamp(*parse_rfc3339_millis("2999-12-31T23:59:59.999Z") + milliseconds{1}),
            "3000-01-01T00:00:00.000Z");
  const auto both = "2024-05-01T12:00:00.123456Z";
  // Both readers agree when the finer one is rounded down to milliseconds.
  EXPECT_EQ(*parse_rfc3339_millis(both), std::chrono::floor<milliseconds>(*parse_rfc3339(both)));
  EXPECT_EQ(parse_rfc3339_millis("2024-13-01T00:00:00Z").error(), "input is out of range");
  EXPECT_EQ(parse_rfc3339_millis("2024-05-01T12:00:00").error(), "premature end of input");
}

TEST(Rfc3339, WrittenForms) {
  struct Case {
    // `utc_offset` and `z` use no fraction or three, six or nine digits, whichever holds the value
    // exactly. `log` has three digits throughout and cuts off the rest, so one microsecond shows
    // as .000.
    UtcNanos t;
    std::string utc_offset, z, log;
  };
  const std::vector<Case> cases = {
      {at(2024, 5, 1, 12, 0, 0), "2024-05-01T12:00:00+00:00", "2024-05-01T12:00:00Z", "2024-05-01T12:00:00.000Z"},
      {at(2024, 5, 1, 12, 0, 0, 120'000'000), "2024-05-01T12:00:00.120+00:00", "2024-05-01T12:00:00.120Z",
       "2024-05-01T12:00:00.120Z"},
      {at(2024, 5, 1, 12, 0, 0, 1'000), "2024-05-01T12:00:00.000001+00:00", "2024-05-01T12:00:00.000001Z",
       "2024-05-01T12:00:00.000Z"},
      {at(2024, 5, 1, 12, 0, 0, 999'999'999), "2024-05-01T12:00:00.999999999+00:00",
       "2024-05-01T12:00:00.999999999Z", "2024-05-01T12:00:00.999Z"},
      {at(1969, 12, 31, 23, 59, 59, 500'000'000), "1969-12-31T23:59:59.500+00:00", "1969-12-31T23:59:59.500Z",
       "1969-12-31T23:59:59.500Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_utc_offset(c.t), c.utc_offset);
    EXPECT_EQ(format_rfc3339_z(c.t), c.z);
    EXPECT_EQ(format_log_timestamp(c.t), c.log);
    // The exact forms read back to the same instant; `log` is left out of this check because it
    // loses digits.
    EXPECT_EQ(parse_rfc3339(c.utc_offset).value(), c.t);
  }
  // The clock's value is unknown here, so only the suffix and the ability to read it back are
  // checked.
  const std::string now = now_rfc3339();
  EXPECT_TRUE(now.ends_with("+00:00")) << now;
  EXPECT_TRUE(parse_rfc3339(now).has_value()) << now;
}

TEST(Ulid, TextLayoutAndTimestamp) {
  const std::array<std::uint8_t, 10> zeros{};
  // 48 bits of time fill the first 10 characters and 80 further bits the other 16, five bits to a
  // character.
  EXPECT_EQ(ulid_text(0, zeros), "00000000000000000000000000");
  std::array<std::uint8_t, 10> ones;
  ones.fill(0xff);
  // 26 characters could hold 130 bits but the id has 128, so the first character cannot go past 7.
  // That is why the text starting with 8 is refused below.
  EXPECT_EQ(ulid_text(0xFFFF'FFFF'FFFFull, ones), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  const std::string id = ulid_text(1'469'922'850'259ull, zeros);
  EXPECT_EQ(id.substr(0, 10), "01ARZ3NDEK");
  EXPECT_EQ(ulid_timestamp_ms(id).value(), 1'469'922'850'259ull);
  // Lower-case letters are read with the same values.
  EXPECT_EQ(ulid_timestamp_ms("01arz3ndek" + std::string(16, '0')).value(), 1'469'922'850'259ull);
  EXPECT_EQ(parse_ulid("8ZZZZZZZZZZZZZZZZZZZZZZZZZ").error(), "invalid character");
  EXPECT_EQ(parse_ulid("0000000000000000000000000U").error(), "invalid character");
  EXPECT_EQ(parse_ulid("0000000000000000000000000").error(), "invalid length");
}

TEST(Ulid, FreshIdsAreUniqueAndAscend) {
  std::vector<std::string> ids;
  // This loop is fast enough that many ids share a millisecond, so the timestamp alone would not
  // keep them ascending.
  for (int i = 0; i < 2000; ++i) ids.push_back(new_ulid().value());
  // Comparing as strings works because the texts have equal length and the alphabet is in ASCII
  // order.
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  for (const auto& id : ids) EXPECT_TRUE(parse_ulid(id).has_value()) << id;
  // Read after the last id was made, so that id's time may not be later. The lower limit allows a
  // minute.
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_LE(ulid_timestamp_ms(ids.back()).value(), static_cast<std::uint64_t>(ms));
  EXPECT_GT(ulid_timestamp_ms(ids.back()).value(), static_cast<std::uint64_t>(ms) - 60'000);
}

}  // namespace
}  // namespace venlox::api
