// The stored format's words for what is wrong inside a string, a number or a literal, and
// what its strings and numbers read as.
#include <gtest/gtest.h>

#include <string>

#include "grovekit/stored_json.hpp"

using namespace grovekit;

namespace {

// A whole stored text read with one reader: its value as text, or the error's message.
template <class Read>
std::string stored_reading(std::string_view text, Read read) {
  auto r = read_whole<std::string>(text, read);
  // The "ok " prefix keeps a value apart from a message: a stored string that reads `invalid
  // number` would show as `ok invalid number`.
  return r ? "ok " + *r : r.error().message;
}

JsonResult<std::string> stored_string(JsonIn& in) { return in.string("a string"); }

JsonResult<std::string> stored_u64(JsonIn& in) {
  GK_TRY(v, read_u64(in));
  return std::to_string(v);
}

JsonResult<std::string> stored_index_keys(JsonIn& in) {
  GK_CHECK(in.begin_object());
  // Lives outside the loop because it carries from one next_index_key call to the next whether a
  // key has already been read.
  bool first = true;
  std::string keys;
  while (true) {
    GK_TRY(k, in.next_index_key(first));
    // An empty key marks the end of the object, not an error.
    if (!k) return keys;
    keys += std::to_string(*k) + ";";
    // The value has to be consumed before the next key can be read, even though only the keys are
    // shown.
    GK_CHECK(in.skip_value());
  }
}

JsonResult<std::string> stored_bytes(JsonIn& in) {
  GK_TRY(bytes, read_byte_string(in));
  // Decimal codes make zero and control bytes visible in a failure, and the separator keeps 1,7
  // apart from 17. An empty list shows as nothing after the "ok ".
  std::string shown;
  for (const std::uint8_t b : bytes) shown += std::to_string(b) + ";";
  return shown;
}

}  // namespace

TEST(StoredJsonText, StringFaultsInTheStoredWords) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("abc)", "EOF while parsing a string"},
      {"\"\\", "EOF while parsing a string"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string"},
      {R"("\q")", "invalid escape"},
      {R"("\u12")", "invalid escape"},
      {R"("\u12g4")", "invalid escape"},
      {R"("\udc00")", "lone leading surrogate in hex escape"},
      {R"("\ud800)", "lone leading surrogate in hex escape"},
      {R"("\ud800x")", "lone leading surrogate in hex escape"},
      {R"("\ud800\u00)", "invalid unicode code point"},
      {R"("\ud800\uzz00")", "invalid unicode code point"},
      {R"("\ud800\u0041")", "invalid unicode code point"},
      // Stored strings pass as their bytes are.
      {"\"\xff\xc0\"", "ok \xff\xc0"},
      {R"("\u00e9\ud83d\ude00\/")", "ok \xc3\xa9\xf0\x9f\x98\x80/"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(stored_reading(text, stored_string), expected) << text;
}

TEST(StoredJsonText, NumberAndLiteralFaultsInTheStoredWords) {
  // A literal that ends too early and one with a wrong letter get different words: `nul` against
  // `nulx`. The last accepted number is 2^64 - 1; one more no longer fits an integer and is read
  // as a floating point, so the error is about type, not range. `-0` is still an integer, `-0.0`
  // is not.
  const std::pair<std::string, std::string> cases[] = {
      {"-", "invalid number"},
      {"-a", "invalid number"},
      {"01", "invalid number"},
      {"1.", "invalid number"},
      {"1.x", "invalid number"},
      {"1e", "invalid number"},
      {"1e+x", "invalid number"},
      {"nul", "EOF while parsing a value"},
      {"nulx", "expected ident"},
      {"tru", "EOF while parsing a value"},
      // Numbers past a double's range read as infinite, below it as zero.
      {"1e400", "invalid type: floating point `inf`, expected u64"},
      {"-1e400", "invalid type: floating point `-inf`, expected u64"},
      {"1e-400", "invalid type: floating point `0.0`, expected u64"},
      {"-0.0", "invalid type: floating point `-0.0`, expected u64"},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"-0", "ok 0"},
      {"18446744073709551615", "ok 18446744073709551615"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(stored_reading(text, stored_u64), expected) << text;
}

TEST(StoredJsonText, IndexKeysAreNumbersInQuotes) {
  // The text inside the quotes follows the ordinary number rules, so a leading zero is refused and
  // 1e1 becomes the floating point 10.0. After the digits the closing quote must come at once, and
  // after the quote the colon, hence the two different messages for an x inside and outside the
  // quotes.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"1":2,"4294967295":0,"-0":1})", "ok 1;4294967295;0;"},
      {R"({"01":1})", "invalid number"},
      {R"({"-":1})", "invalid number"},
      {R"({"1e1":1})", "invalid value: floating point `10.0`, expected u32"},
      {R"({"4294967296":1})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"a":1})", "invalid value: expected key to be a number in quotes"},
      {R"({"1x":1})", "expected `\"`"},
      {R"({"1"x:1})", "expected `:`"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(stored_reading(text, stored_index_keys), expected) << text;
}

// Bytes the writer's way ("[0,17,255]") and every neighbour of that form, which reads with
// the errors of any other number.
TEST(StoredJsonText, ByteStringsReadEachByteOrTheNumbersFault) {
  // 1000 and 2550 start with three digits that would fit a byte, 100 and 255, so a reader that
  // stopped after three digits would not report the whole number.
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "ok "},
      {"[0,17,255]", "ok 0;17;255;"},
      {"[ 1 , 2 ]", "ok 1;2;"},
      {"[256]", "invalid value: integer `256`, expected u8"},
      {"[1000]", "invalid value: integer `1000`, expected u8"},
      {"[2550]", "invalid value: integer `2550`, expected u8"},
      {"[00]", "invalid number"},
      {"[01]", "invalid number"},
      {"[-0]", "ok 0;"},
      {"[-1]", "invalid value: integer `-1`, expected u8"},
      {"[1.0]", "invalid type: floating point `1.0`, expected u8"},
      {"[1e0]", "invalid type: floating point `1.0`, expected u8"},
      {"[1,]", "trailing comma"},
      {"[1", "EOF while parsing a list"},
      {"[1 2]", "expected `,` or `]`"},
      {"[1x]", "expected `,` or `]`"},
      {"[\"1\"]", "invalid type: string \"1\", expected u8"},
      {"[1]]", "trailing characters"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(stored_reading(text, stored_bytes), expected) << text;
}
