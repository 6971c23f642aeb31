// The importers' markdown escapes and the cleaning and de-duplication of names.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "venlox/import/import_text.hpp"

namespace venlox::import {
namespace {

// Pins the text helpers of the importers by input and exact output: two ways of escaping markdown,
// the cleaning of names and the making of unique ones. The first escape treats all special
// characters alike, while the second looks at each word and spares links, mentions and underscores
// inside words. Limits on names count characters and not bytes, which the cases with two-byte
// letters would reveal. De-duplication keeps its state in a set owned by the caller, so there the
// order of calls decides the results.
TEST(ImportText, EscapesEveryMarkdownSpecialCharacter) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a_b*c", R"(a\_b\*c)"},
      {"~~x~~", R"(\~\~x\~\~)"},
      {"plain text, ünïcode", "plain text, ünïcode"},
      {"\\", "\\\\"},
      {"`code`", "\\`code\\`"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_markdown(in), out) << in;
}

TEST(ImportText, EscapesWordByWordKeepingLinksMentionsAndSnakeCase) {
  // A link needs both slashes, so "http:/a_*" is escaped, and a mention needs its @ at the start
  // of the word, so "x@_user" is too. A single underscore stays bare when letters or digits stand
  // on both sides.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"see https://a_b now", "see https://a_b now"},
      {"HTTP://X_Y", "HTTP://X_Y"},
      {"Https://x*y", "Https://x*y"},
      {"http:/a_*", "http:/a\\_\\*"},
      {"@some_user", "@some_user"},
      {"x@_user", "x@\\_user"},
      {"snake_case_word", "snake_case_word"},
      {"_private", "\\_private"},
      {"trailing_", "trailing\\_"},
      {"a _ b", "a \\_ b"},
      {"2*3", "2\\*3"},
      {"x  y", "x  y"},
      {" lead and trail ", " lead and trail "},
      {"é_é", "é_é"},
      {"a_\u00b2", "a_\u00b2"},  // a superscript digit is numeric
      {"a__b", "a\\_\\_b"},
      {"tab\tsep_x", "tab\tsep_x"},
      {"line\n_x", "line\n\\_x"},
      {"a\\b ~x `y`", "a\\\\b \\~x \\`y\\`"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_markdown_text(in), out) << in;
}

TEST(ImportText, SanitizesNamesFromTheSource) {
  const std::string letters120(120, 'n');
  const std::string spaced = std::string(99, 'a') + " b";
  std::string two_byte;
  // 150 letters of two bytes each: the expected cut keeps 100 letters, which are 200 bytes.
  for (int i = 0; i < 150; ++i) two_byte += "é";
  struct Case {
    std::string in;
    std::string out;
  };
  // A name with nothing left after cleaning falls back to the kind and the id, "channel 42".
  const Case cases[] = {
      {"\x01\x1f\u200e\u202a\u2066\u2069\x7f\u0085", "channel 42"},
      {"   ", "channel 42"},
      {"  General  ", "General"},
      {"<b>news</b>", "bnews/b"},
      {"\u2003wide\u2003", "wide"},
      {"in\u200fside\u202e", "inside"},
      {letters120, std::string(100, 'n')},
      {spaced, std::string(99, 'a')},  // the 100th character is a space, and goes
      {two_byte, std::string(two_byte, 0, 200)},
      {"tab\tinside", "tabinside"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_name(c.in, "channel", "42"), c.out) << c.in;
  // The fallback is not shortened.
  const std::string long_id(120, '7');
  EXPECT_EQ(sanitize_name("\n", "category", long_id), "category " + long_id);
}

TEST(ImportText, DedupesNamesIgnoringCase) {
  std::set<std::string> used;
  // The order matters, since each result is recorded: "general (2)" was given out by the second
  // call, so the same text as an input becomes "general (2) (2)".
  const std::pair<std::string_view, std::string_view> in_order[] = {
      {"General", "General"},       {"general", "general (2)"}, {"GENERAL", "GENERAL (3)"},
      {"general (2)", "general (2) (2)"}, {"Ünïcode", "Ünïcode"}, {"üNÏCODE", "üNÏCODE (2)"},
      {"chat", "chat"},
  };
  for (const auto& [name, unique] : in_order) EXPECT_EQ(dedupe_name(name, used), unique) << name;
  // The set holds lower-cased forms, so "GENERAL (3)" is found as "general (3)".
  EXPECT_TRUE(used.contains("general (3)"));
  EXPECT_TRUE(used.contains("ünïcode (2)"));

  // The suffix counts against the limit: a name of 100 characters taken twice keeps 96.
  std::set<std::string> long_used;
  std::string hundred;
  // Every tenth letter takes two bytes, so a cut counted in bytes would give another result.
  for (int i = 0; i < 100; ++i) hundred += i % 10 == 9 ? "ß" : "x";
  EXPECT_EQ(dedupe_name(hundred, long_used), hundred);
  std::string expected;
  // 96 characters and the 4 of " (2)" make 100.
  for (int i = 0; i < 96; ++i) expected += i % 10 == 9 ? "ß" : "x";
  EXPECT_EQ(dedupe_name(hundred, long_used), expected + " (2)");
  // A cut that ends in white space loses it before the suffix.
  std::set<std::string> spaced_used;
  // 95 letters, a space and 4 more letters make 100. Cutting to 96 leaves the space at the end; it
  // is dropped, and the result has 99 characters.
  const std::string spaced = std::string(95, 'y') + " zzzz";
  dedupe_name(spaced, spaced_used);
  EXPECT_EQ(dedupe_name(spaced, spaced_used), std::string(95, 'y') + " (2)");
}

}  // namespace
}  // namespace venlox::import
