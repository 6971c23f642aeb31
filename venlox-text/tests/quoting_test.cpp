// The quoted forms of texts: JSON strings and the debug form of error texts.
#include "venlox/text/quoting.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace venlox::text {
namespace {

TEST(Quoting, JsonStringsEscapeQuotesBackslashesAndControlBytesOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain /text/", R"("plain /text/")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f \xc3\xa9 \xff", "\"\x7f \xc3\xa9 \xff\""},  // DEL and every byte from 0x80 as they are
  };
  for (const auto& [in, out] : cases) {
    std::string written = "=";
    append_json_string(written, in);
    EXPECT_EQ(written, "=" + out) << ::testing::PrintToString(in);
  }
  // Piece by piece: the runs between escapes arrive whole.
  std::vector<std::string> pieces;
  write_json_string("ab\ncd", [&](std::string_view piece) { pieces.emplace_back(piece); });
  EXPECT_EQ(pieces, (std::vector<std::string>{"\"", "ab", "\\n", "cd", "\""}));
}

TEST(Quoting, DebugFormEscapesAsErrorTextsShowThem) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0", 1), R"("\0")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"\b\f", R"("\u{8}\u{c}")"},
      {"\xc3\xa9\xff", "\"\xc3\xa9\xff\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(debug_quoted(in), out) << ::testing::PrintToString(in);
}

}  // namespace
}  // namespace venlox::text
