/*
 * Pins the text codecs: base64 in its standard and URL-safe alphabets, with and without padding,
 * then hex and Crockford base 32. Valid inputs are checked against known texts and decoded back to
 * the same bytes. Base64 refusals are compared by their whole message, so the order in which the
 * decoder makes its checks is part of what these tests hold fixed.
 */
#include <gtest/gtest.h>

#include "venlox/api/codec.hpp"

namespace venlox::api {
namespace {

ByteVector bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesTheRfc4648Examples) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(bytes_of(plain)), encoded);
    EXPECT_EQ(base64_decode(encoded).value(), bytes_of(plain));
    // The unpadded form is the padded one cut at its first '='; with no '=' the find gives npos
    // and the whole text stays. None of these examples uses the two symbols in which the alphabets
    // differ.
    EXPECT_EQ(base64url_encode_unpadded(bytes_of(plain)), encoded.substr(0, encoded.find('=')));
  }
}

TEST(Base64, AlphabetsDifferInTheirLastTwoSymbols) {
  // In groups of six bits these bytes are 62, 63, 62, 63, which are just the two values the
  // alphabets spell differently.
  const ByteVector b = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(b), "+/+/");
  EXPECT_EQ(base64url_encode(b), "-_-_");
  EXPECT_EQ(base64url_decode("-_-_").value(), b);
  // The number in the message is the character's code, 45 for '-', and offsets count from 0.
  EXPECT_EQ(base64_decode("-_-_").error().text(), "Invalid symbol 45, offset 0.");
  EXPECT_EQ(base64url_decode_unpadded("+/+/").error().text(), "Invalid symbol 43, offset 0.");
  // 0xff splits into 111111 and 11; the latter is filled up with four zero bits to 110000, which
  // is 48, or 'w'.
  EXPECT_EQ(base64url_encode(ByteVector{0xff}), "_w==");
  EXPECT_EQ(base64url_encode_unpadded(ByteVector{0xff}), "_w");
}

TEST(Base64, StrictDecodingRefusals) {
  struct Case {
    std::string text;
    bool padded;  // padded standard decoder, else unpadded URL-safe
    std::string expected;
  };
  // A lone symbol after whole quads holds six bits, too few for a byte, hence the length error for
  // "Zm9vY". The last-symbol errors are about leftover bits that must be zero: 'g' is 100000 and
  // fits after 'Z', but 'h' is 100001 and sets a bit that belongs to no byte.
  const std::vector<Case> cases = {
      {"Zg", true, "Invalid padding."},
      {"Zg=", true, "Invalid padding."},
      {"Zg===", true, "Invalid input length."},
      {"Zm9vY", true, "Invalid input length."},
      {"Zm9v Y", true, "Invalid symbol 32, offset 4."},
      {"Zm9vY!", true, "Invalid symbol 33, offset 5."},
      {"Zm9vYg= ", true, "Invalid symbol 61, offset 6."},  // blames the padding
      {"Zm9vY ", false, "Invalid symbol 32, offset 5."},
      {"Zm9v ", false, "Invalid symbol 32, offset 4."},
      {" Zm9v", true, "Invalid input length."},  // length is checked first
      {"Zh==", true, "Invalid last symbol 104, offset 1."},
      {"Zm9=", true, "Invalid last symbol 57, offset 2."},
      {"Zh", false, "Invalid last symbol 104, offset 1."},
      {"Zg==", false, "Invalid padding."},
      {"Zm8=", false, "Invalid padding."},
      {"Z===", true, "Invalid symbol 61, offset 1."},
      {"Zg==Zg==", true, "Invalid symbol 61, offset 2."},
      {"Zm=v", true, "Invalid symbol 61, offset 2."},
      {"=Zm9", true, "Invalid symbol 61, offset 0."},
  };
  for (const auto& c : cases) {
    const auto r = c.padded ? base64_decode(c.text) : base64url_decode_unpadded(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().text(), c.expected) << c.text;
  }
  // The same text that the padded decoder refuses in the first case is complete for the unpadded
  // one.
  EXPECT_EQ(base64url_decode_unpadded("Zg").value(), bytes_of("f"));
}

// Long texts decode whole quads at a time: the bytes are the ones every symbol stands for, and a
// refusal after many whole quads names the same offset and symbol as in a short text.
TEST(Base64, LongTextsDecodeAndRefuseAsShortOnes) {
  ByteVector plain;
  // i * 7 alone would repeat every 256 bytes; the second term shifts each round by one, so a block
  // decoded into the wrong place shows.
  for (int i = 0; i < 3000; ++i) plain.push_back(static_cast<std::uint8_t>(i * 7 + i / 256));
  // 3000 divides by three, so these sizes end in a full group, in two bytes and in one, which
  // means no padding, one '=' and two.
  for (const std::size_t size : {plain.size(), plain.size() - 1, plain.size() - 2}) {
    const ByteVector part(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_EQ(base64_decode(base64_encode(part)).value(), part) << size;
    EXPECT_EQ(base64url_decode_unpadded(base64url_encode_unpadded(part)).value(), part) << size;
  }
  const std::string whole = base64_encode(plain);  // 4,000 symbols, no padding
  struct Case {
    std::string text;
    std::string expected;
  };
  // Expected offsets are the length of the untouched start plus the place in the inserted piece:
  // the space in "Zm9v Y==" is at 4, so 2004. The first three cases keep the total at 4,000
  // symbols, so the length gives no other reason to refuse them.
  const std::vector<Case> cases = {
      {whole.substr(0, 2000) + "Zm9v Y==" + whole.substr(2008), "Invalid symbol 32, offset 2004."},
      {whole.substr(0, 2000) + "=Zm9" + whole.substr(2004), "Invalid symbol 61, offset 2000."},
      {whole.substr(0, 3996) + "Zh==", "Invalid last symbol 104, offset 3997."},
      {whole.substr(0, 3996) + "Zg==" + whole.substr(0, 4), "Invalid symbol 61, offset 3998."},
      {whole + "Zg", "Invalid padding."},
  };
  for (const auto& c : cases) {
    const auto r = base64_decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.expected;
    EXPECT_EQ(r.error().text(), c.expected);
  }
}

TEST(Hex, LowercaseOutBothCasesIn) {
  const ByteVector b = {0x00, 0xab, 0xcd, 0xef};
  EXPECT_EQ(hex_encode(b), "00abcdef");
  EXPECT_EQ(hex_decode("00ABcdEF").value(), b);
  // An odd number of digits leaves half a byte.
  EXPECT_FALSE(hex_decode("abc").has_value());
  EXPECT_FALSE(hex_decode("zz").has_value());
}

TEST(Crockford, RoundTripsAndReadsAliases) {
  const ByteVector b = {0x00, 0x11, 0x22, 0x33, 0x44, 0xff};
  const std::string text = crockford_encode(b);
  // Six bytes are 48 bits, written as ten symbols of five bits, with two zero bits filling the
  // last.
  EXPECT_EQ(text, "008J4CT4ZW");
  EXPECT_EQ(crockford_decode(text).value(), b);
  EXPECT_EQ(crockford_decode("008j4ct4zw").value(), b);
  // I and L read as 1, O as 0.
  EXPECT_EQ(crockford_decode("OO").value(), crockford_decode("00").value());
  // The final 0 is needed: four symbols hold 20 bits for two bytes, and the four left over must be
  // zero for value() to succeed.
  EXPECT_EQ(crockford_decode("1IL0").value(), crockford_decode("1110").value());
  EXPECT_EQ(crockford_symbol_value('l'), 1);
  EXPECT_EQ(crockford_symbol_value('o'), 0);
  // U is neither a symbol nor an alias.
  EXPECT_EQ(crockford_symbol_value('U'), -1);
  EXPECT_FALSE(crockford_decode("0U").has_value());
  EXPECT_FALSE(crockford_decode("01").has_value());   // padding bits set
  EXPECT_FALSE(crockford_decode("000").has_value());  // no whole byte length
}

}  // namespace
}  // namespace venlox::api
