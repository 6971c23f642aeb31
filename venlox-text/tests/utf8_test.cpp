// UTF-8: which byte sequences are well formed, how a text is stepped through, decoded and
// encoded, how bytes that are not text are read, and Unicode white space.
#include "venlox/text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace venlox::text {
namespace {

struct StepCase {
  std::string bytes;
  std::size_t length;  // of the step at the first byte
  bool valid;
};

TEST(Utf8, EachSequenceStepsByItsLengthAndValidity) {
  const std::vector<StepCase> cases = {
      {"a", 1, true},
      {"\x7f", 1, true},
      {"\xc3\xa9", 2, true},                // é
      {"\xe2\x80\x94", 3, true},            // em dash
      {"\xf0\x9f\x98\x80", 4, true},        // U+1F600
      {"\xf4\x8f\xbf\xbf", 4, true},        // U+10FFFF, the last code point
      {"\xef\xbf\xbd", 3, true},            // U+FFFD
      {"\x80", 1, false},                   // a lone continuation byte
      {"\xc0\xaf", 1, false},               // overlong two-byte form: never a lead
      {"\xc1\xbf", 1, false},
      {"\xe0\x80\xaf", 1, false},           // overlong three-byte form
      {"\xf0\x80\x80\xaf", 1, false},       // overlong four-byte form
      {"\xed\xa0\x80", 1, false},           // a high surrogate
      {"\xed\xbf\xbf", 1, false},           // a low surrogate
      {"\xed\x9f\xbf", 3, true},            // U+D7FF, just below them
      {"\xf4\x90\x80\x80", 1, false},       // past U+10FFFF
      {"\xf5\x80\x80\x80", 1, false},
      {"\xff", 1, false},
      {"\xe2\x80", 2, false},               // cut short: the prefix is the unit replaced
      {"\xe2\x80x", 2, false},
      {"\xf0\x9f\x98", 3, false},
      {"\xc3(", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    const Utf8Step step = utf8_step(c.bytes, 0);
    EXPECT_EQ(step.length, c.length);
    EXPECT_EQ(step.valid, c.valid);
    EXPECT_EQ(utf8_sequence_length(c.bytes, 0), c.valid ? c.length : 0u);
    const bool whole = c.valid && c.length == c.bytes.size();
    EXPECT_EQ(is_valid_utf8(c.bytes), whole);
    EXPECT_EQ(first_invalid_utf8(c.bytes).has_value(), !whole);
  }
  EXPECT_EQ(first_invalid_utf8("ok \xc3\xa9 \xe2\x80 end"), 6u);
  EXPECT_EQ(first_invalid_utf8(""), std::nullopt);
}

TEST(Utf8, DecodesCodePointsAndPassesStrayBytesThrough) {
  std::size_t len = 0;
  EXPECT_EQ(decode_utf8_at("\xE2\x80\x94", 0, len), U'\u2014');
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(decode_utf8_at("x\xF0\x9F\x98\x80", 1, len), U'\U0001F600');
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(decode_utf8_at("\xFFx", 0, len), 0xFFu);
  EXPECT_EQ(len, 1u);
  EXPECT_EQ(decode_utf8_at("\xE2\x80", 0, len), 0xE2u);
  EXPECT_EQ(len, 1u);
}

TEST(Utf8, EncodesEveryLengthAndDecodesItBack) {
  for (const char32_t cp : {U'\0', U'A', U'\u007f', U'\u0080', U'\u07ff', U'\u0800', U'\ud7ff', U'\ue000',
                            U'\uffff', U'\U00010000', U'\U0010ffff'}) {
    std::string out = "<";
    append_utf8(out, cp);
    const std::string_view encoded = std::string_view(out).substr(1);
    EXPECT_EQ(encoded.size(), cp < 0x80 ? 1u : cp < 0x800 ? 2u : cp < 0x10000 ? 3u : 4u) << static_cast<unsigned>(cp);
    EXPECT_TRUE(is_valid_utf8(encoded)) << static_cast<unsigned>(cp);
    std::size_t len = 0;
    EXPECT_EQ(decode_utf8_at(encoded, 0, len), cp);
    EXPECT_EQ(len, encoded.size());
  }
}

TEST(Utf8, LossyReadingReplacesEachIllFormedSequenceOnce) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\x80z", "a\xEF\xBF\xBDz"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // a cut-short sequence: one replacement
      {"\xE2\x82x\xF0\x9F", "\xEF\xBF\xBDx\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: each byte replaced
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(utf8_lossy(in), out) << ::testing::PrintToString(std::string(in));
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(in.data()), in.size());
    EXPECT_EQ(utf8_lossy(bytes), out);
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode_white_space("\u3000\t key \u00a0\n"), "key");
  EXPECT_EQ(trim_unicode_white_space("\u200bkey"), "\u200bkey");  // zero-width space is not White_Space
  EXPECT_EQ(trim_unicode_white_space("a \u2028 b"), "a \u2028 b");
  EXPECT_EQ(trim_unicode_white_space(" \n "), "");
  EXPECT_EQ(trim_unicode_white_space("\xff "), "\xff");
  for (const char32_t ws : {U'\t', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680', U'\u2000', U'\u200a', U'\u2029',
                            U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(is_unicode_white_space(ws)) << static_cast<unsigned>(ws);
  }
  for (const char32_t other : {U'a', U'\u200b', U'\u180e', U'\ufeff', U'\u0008'}) {
    EXPECT_FALSE(is_unicode_white_space(other)) << static_cast<unsigned>(other);
  }
}

TEST(Utf8, APrefixOrSuffixOfAtMostSoManyBytesKeepsWholeCharacters) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string prefix;
    std::string suffix;
  };
  const std::string e = "\xc3\xa9";          // é, two bytes
  const std::string smile = "\xf0\x9f\x98\x80";  // four bytes
  const std::vector<Case> cases = {
      {"abc", 5, "abc", "abc"},
      {"abc", 3, "abc", "abc"},
      {"abcd", 2, "ab", "cd"},
      {"", 0, "", ""},
      {"ab", 0, "", ""},
      {"a" + e + "b", 2, "a", "b"},       // the cut would split é either way
      {"a" + e + "b", 3, "a" + e, e + "b"},
      {smile + smile, 5, smile, smile},
      {smile, 3, "", ""},
      {"\x80\x80" "a", 2, "\x80\x80", "a"},  // stray continuation bytes are kept, never a start
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_prefix(c.text, c.max), c.prefix) << c.text << " " << c.max;
    EXPECT_EQ(utf8_suffix(c.text, c.max), c.suffix) << c.text << " " << c.max;
  }
}

}  // namespace
}  // namespace venlox::text
