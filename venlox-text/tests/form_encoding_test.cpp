// Reading a query's form-encoded pairs: escapes, blanks, broken escapes and empty pieces.
#include <gtest/gtest.h>

#include "venlox/text/form_encoding.hpp"

namespace venlox::text {
namespace {

TEST(FormEncoding, DecodingTable) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // In "%%41" the first '%' has no hex pair after it and stays, then %41 decodes to 'A'. The NUL
  // case gives its length because a plain literal would end at the null byte.
  const Case cases[] = {{"a+b", "a b"},       {"a%2Eb", "a.b"},   {"%2e%2E", ".."},      {"%", "%"},
                        {"%4", "%4"},         {"%zz1", "%zz1"},   {"100%25", "100%"},    {"%C3%A9", "\xC3\xA9"},
                        {"%FF", "\xEF\xBF\xBD"}, {"", ""},
                        {"%2B+", "+ "},       {"%%41", "%A"},     {"%00", std::string_view("\0", 1)}};
  for (const auto& c : cases) EXPECT_EQ(form_decode(c.in), c.out) << c.in;
}

// Unlike form_decode, this keeps '+' and passes the lone byte 0xFF through without a replacement
// character.
TEST(FormEncoding, PercentEscapesBecomeBytesAndEverythingElseStaysItself) {
  struct Case {
    std::string text;
    std::string percent;  // percent_decode: no blanks, bytes as they are
  };
  // "%4%41" shows that output is not read again: the broken "%4" is copied, %41 becomes 'A', and
  // the resulting "%4A" stays as text.
  const Case cases[] = {
      {"plain", "plain"},
      {"a%20b", "a b"},
      {"%41%62%2f%2F", "Ab//"},
      {"a+b", "a+b"},
      {"%2B+", "++"},
      {"%C3%A9", "\xC3\xA9"},
      {"%00", std::string(1, '\0')},
      {"%FF", "\xFF"},
      {"%", "%"},
      {"%4", "%4"},
      {"50%", "50%"},
      {"%G1%1G", "%G1%1G"},
      {"%%41", "%A"},
      {"%4%41", "%4A"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.text), c.percent) << c.text;
}

TEST(FormEncoding, PercentEncodingKeepsOnlyTheUnreservedAndTheNamedBytes) {
  struct Case {
    std::string text;
    std::string also_kept;
    std::string encoded;
  };
  // The two "/path/to x" rows differ only in also_kept, which lets the slash through. The NUL is
  // built as a std::string so that the bytes after it are not lost.
  const Case cases[] = {
      {"AZaz09-_.~", "", "AZaz09-_.~"},
      {"a b+c&d=e", "", "a%20b%2Bc%26d%3De"},
      {"/path/to x", "", "%2Fpath%2Fto%20x"},
      {"/path/to x", "/", "/path/to%20x"},
      {"%", "", "%25"},
      {"\xC3\xA9", "", "%C3%A9"},
      {std::string(1, '\0') + "\x7F\xFF", "", "%00%7F%FF"},
      {"@!*'()", "", "%40%21%2A%27%28%29"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode(c.text, c.also_kept), c.encoded) << c.text;
    // Decoding must give back the text whatever was kept, since a literal '%' is itself escaped as
    // %25 in these rows.
    EXPECT_EQ(percent_decode(c.encoded), c.text) << c.text;
  }
}

TEST(FormEncoding, PairsKeepTheirOrderAndAPieceWithoutEqualsHasAnEmptyValue) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The doubled '&' leaves an empty piece, which is skipped, while "x" and "attestation=" both
  // yield an empty value.
  EXPECT_EQ(form_pairs("error=busy&&attestation=&x&a%3Db=c=d"),
            (Pairs{{"error", "busy"}, {"attestation", ""}, {"x", ""}, {"a=b", "c=d"}}));
  EXPECT_TRUE(form_pairs("").empty());
}

}  // namespace
}  // namespace venlox::text
