/*
 * Compares the text made for the search index with exact expected strings, first by calling
 * search_text_of directly and then through the SQL function that the index triggers use. Content
 * is either plain text or a JSON object with a caption and attachments. Links, attachments and
 * emoji become marker words that a tokenizer can keep, and runs of CJK characters become
 * overlapping pairs.
 */
#include <gtest/gtest.h>

#include "venlox/core/db/search_text.hpp"
#include "venlox/core/db/sqlite.hpp"

using namespace venlox::core::db;

namespace {
struct SearchCase {
  const char* name;
  std::string content;
  std::string expected;
};
}  // namespace

TEST(SearchText, Table) {
  // A run of n CJK characters gives n - 1 overlapping pairs, so three give two and a single one
  // stays as it is. Marker words typed by a user are removed, even when spelt with the Kelvin
  // sign, so that a message cannot pass for one with a link or attachment.
  const std::vector<SearchCase> cases = {
      {"spaces collapse", "hello    world", "hello world"},
      {"caption and attachment", R"({"_txt":"look","_att":[{"name":"a.png"}]})", "look a.png zzvenloxatt"},
      {"empty content object", R"({"_txt":"","_att":[]})", ""},
      {"blank caption and blank name", R"({"_txt":"  ","_att":[{"name":" "}]})", " zzvenloxatt"},
      {"object without content keys is plain text", R"({"a": 1,  "b":2})", R"({"a": 1, "b":2})"},
      {"marker in text is stripped", "see ZZVENLOXATT here", "see here"},
      {"kelvin sign folds to k in the link marker", "x zzvenloxln\u212A y", "x y"},
      {"www is a link", "go to www.example.org", "go to www.example.org zzvenloxlnk"},
      {"upper-case https is a link", "HTTPS://X.ORG", "HTTPS://X.ORG zzvenloxlnk"},
      {"three cjk make two pairs", "\u6771\u4eac\u90fd", "\u6771\u4eac \u4eac\u90fd"},
      {"single cjk stays", "\u6771", "\u6771"},
      {"latin then cjk is one token", "ab\u6771\u4eac", "ab\u6771\u4eac"},
      {"cjk separated by space", "\u6771 \u4eac", "\u6771 \u4eac"},
      {"hangul pairs", "\ud55c\uad6d\uc5b4", "\ud55c\uad6d \uad6d\uc5b4"},
      {"diacritics are left to the tokenizer", "caf\u00e9", "caf\u00e9"},
      {"non-object attachment entries still count", R"({"_att":[1]})", " zzvenloxatt"},
      {"leading space before the object", R"(  {"_txt":"hi"})", "hi"},
      {"an emoji with its skin tone is one word", "nice \U0001F44D\U0001F3FD!", "nice zzvenloxemo1f44dx1f3fd !"},
      {"a joiner sequence is one word", "\U0001F468\u200D\U0001F469\u200D\U0001F467",
       "zzvenloxemo1f468x200dx1f469x200dx1f467"},
      {"two emoji side by side are two words", "\U0001F44D\U0001F44D", "zzvenloxemo1f44d zzvenloxemo1f44d"},
      {"a flag is its two indicators", "\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7",
       "zzvenloxemo1f1e9x1f1ea zzvenloxemo1f1ebx1f1f7"},
      {"the presentation selector is left out", "\u2764\uFE0F \u2764", "zzvenloxemo2764 zzvenloxemo2764"},
      {"a joiner before no emoji ends the word", "\U0001F44D\u200Dx", "zzvenloxemo1f44d \u200Dx"},
      {"a symbol with an emoji form is an emoji", "go \u25B6\uFE0F now", "go zzvenloxemo25b6 now"},
      {"an arrow with an emoji form is an emoji", "\u2194\uFE0F", "zzvenloxemo2194"},
      {"a keycap is one word", "press 1\uFE0F\u20E3", "press zzvenloxemo31x20e3"},
      {"a keycap without its selector too", "#\u20E3", "zzvenloxemo23x20e3"},
      {"a digit or a hash alone stays text", "room 12 #3", "room 12 #3"},
  };
  // EXPECT_EQ lets the remaining cases run after a mismatch, and the case name tells which one
  // failed.
  for (const auto& c : cases) EXPECT_EQ(search_text_of(c.content), c.expected) << c.name;
}

TEST(SearchText, CjkRanges) {
  // These are the end points of the accepted ranges, both ends included.
  for (char32_t c : {U'\u3040', U'\u30FF', U'\u3400', U'\u9FFF', U'\uAC00', U'\uD7AF', U'\uF900', U'\U00020000',
                     U'\U0002FA1F'})
    EXPECT_TRUE(is_cjk_char(c)) << static_cast<unsigned>(c);
  // Four of these lie directly outside a range: U+303F before U+3040, U+3100 after U+30FF, U+D7B0
  // after U+D7AF, and U+2FA20 after U+2FA1F.
  for (char32_t c : {U'\u303F', U'\u3100', U'\uD7B0', U'\U0002FA20', U'a', U'\u00e9'})
    EXPECT_FALSE(is_cjk_char(c)) << static_cast<unsigned>(c);
}

TEST(SearchText, SqlFunctionHandlesNullTextAndRefusesBlobs) {
  auto conn = Connection::open(":memory:");
  ASSERT_TRUE(conn);
  // SQLite keeps functions per connection, so the registration has to come before any statement
  // that uses the name is prepared.
  ASSERT_EQ(register_search_text_function(conn->raw()), SQLITE_OK);
  // The NULL test is made inside SQL and read as the integer 1, so a NULL result cannot be
  // confused with a missing row.
  auto null_result = conn->prepare("SELECT venlox_search_text(NULL) IS NULL");
  ASSERT_TRUE(null_result && *null_result->step());
  EXPECT_EQ(*null_result->integer(0), 1);
  // Empty text gives empty text and not NULL, which keeps it distinct from the case above.
  EXPECT_EQ(*conn->query_optional_text("SELECT venlox_search_text('')"), std::optional<std::string>(""));
  EXPECT_EQ(*conn->query_optional_text("SELECT venlox_search_text('a  b')"), std::optional<std::string>("a b"));
  // A blob or a number makes the query fail and is not converted to text first.
  EXPECT_FALSE(conn->query_optional_text("SELECT venlox_search_text(x'00ff')"));
  EXPECT_FALSE(conn->query_optional_text("SELECT venlox_search_text(42)"));
}
