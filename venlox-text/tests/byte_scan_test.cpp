// The word-at-a-time scans find the byte a byte-by-byte loop finds, whatever the byte's value
// and wherever it stands against the eight-byte words (bytes from 0x80 up carry the high bit
// the word tests work with, and 0xa2 and 0xdc differ from the quote and the backslash in that
// bit alone).
#include "venlox/text/byte_scan.hpp"

#include <gtest/gtest.h>

#include <string>

#include "venlox/text/quoting.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::text {
namespace {

std::size_t plain_run_byte_by_byte(std::string_view s, std::size_t from) {
  for (std::size_t i = from; i < s.size(); ++i) {
    if (!json_escape(static_cast<unsigned char>(s[i])).empty()) return i;
  }
  return s.size();
}

std::size_t ascii_run_byte_by_byte(std::string_view s, std::size_t from) {
  for (std::size_t i = from; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return i;
  }
  return s.size();
}

// Every byte value at every place of a text two words long and a little more, the scan started
// at every place before it.
TEST(ByteScan, EveryByteAtEveryPlaceIsFoundWhereALoopFindsIt) {
  for (int value = 0; value < 256; ++value) {
    for (std::size_t place = 0; place < 19; ++place) {
      std::string text(19, 'a');
      text[place] = static_cast<char>(value);
      for (std::size_t from = 0; from <= place; ++from) {
        ASSERT_EQ(end_of_plain_json_run(text, from), plain_run_byte_by_byte(text, from))
            << "byte " << value << " at " << place << " from " << from;
        ASSERT_EQ(end_of_ascii_run(text, from), ascii_run_byte_by_byte(text, from))
            << "byte " << value << " at " << place << " from " << from;
      }
    }
  }
}

// High bytes all around one that must be escaped, and texts with none at all.
TEST(ByteScan, RunsAmongHighBytesAndTextsWithoutAStop) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},
      {"abcdefgh", 8},
      {"abcdefghijklmnopq", 17},
      {"\xa2\xdc\xa0\xff\x80\xa2\xdc\xa0\xff\x80", 10},
      {"\xa2\xdc\xa0\xff\x80\xa2\xdc\"\xff\x80", 7},
      {"\xa2\xdc\xa0\xff\x80\xa2\xdc\xa0\xff\\", 9},
      {"\xe9\xe9\xe9\xe9\xe9\xe9\xe9\xe9\x1f", 8},
  };
  for (const auto& [text, stop] : cases) {
    EXPECT_EQ(end_of_plain_json_run(text, 0), stop) << ::testing::PrintToString(text);
  }
}

// The checks built on the scans: an ill-formed sequence is found at its offset however far into
// a long ASCII run it stands, and the JSON string form of a long text is what it was.
TEST(ByteScan, Utf8CheckAndJsonStringsOverLongRuns) {
  for (std::size_t place = 0; place < 40; ++place) {
    std::string text(40, 'x');
    text[place] = '\xc0';  // never starts a well-formed sequence
    EXPECT_EQ(first_invalid_utf8(text), place);
    std::string good = text;
    good.replace(place, 1, "\xc3\xa9");
    EXPECT_EQ(first_invalid_utf8(good), std::nullopt);
    std::string quoted;
    std::string with_quote = std::string(40, 'x');
    with_quote[place] = '"';
    append_json_string(quoted, with_quote);
    EXPECT_EQ(quoted, "\"" + std::string(place, 'x') + "\\\"" + std::string(39 - place, 'x') + "\"");
  }
}

}  // namespace
}  // namespace venlox::text
