/*
 * Checks that case is folded for ASCII letters alone, both in prefix matching and in lowering.
 */
#include <gtest/gtest.h>

#include "venlox/text/ascii_case.hpp"

namespace venlox::text {
namespace {

TEST(AsciiCase, PrefixesMatchIgnoringAsciiCaseOnly) {
  struct Case {
    std::string_view text;
    std::string_view prefix;
    bool match;
  };
  // Covers a text shorter than its prefix, the empty prefix, which matches anything, and É against
  // é, which differ only by non-ASCII case and must not match.
  const Case cases[] = {
      {"https://x", "https://", true}, {"HTTPS://x", "https://", true}, {"HtTpS://", "https://", true},
      {"https:/", "https://", false},  {"http://x", "https://", false}, {"WWW.example", "www.", true},
      {"", "", true},                  {"x", "", true},                 {"\xc3\x89x", "\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_starts_with_ignoring_case(c.text, c.prefix), c.match) << c.text;
}

TEST(AsciiCase, LowersAsciiLettersOnly) {
  // '@', '[', '`' and '{' sit right beside the letter ranges, so an off-by-one bound would change
  // them.
  EXPECT_EQ(ascii_lower("DS.Example:8443/AZaz@[`{"), "ds.example:8443/azaz@[`{");
  EXPECT_EQ(ascii_lower("\xc3\x89T\xc3\xa9"), "\xc3\x89t\xc3\xa9") << "bytes above ASCII are left alone";
  EXPECT_EQ(ascii_lower(""), "");
}

}  // namespace
}  // namespace venlox::text
