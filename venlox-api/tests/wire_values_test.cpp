/*
 * Pins the accepted forms, the size limits and the refusal texts of identity keys and sign-up
 * passes, and the forms and upload headers of content hashes. Byte inputs come from a repeatable
 * pattern, so the limits can be tried at exact lengths without real keys. The damaged keys start
 * from a good encoding and are spoilt in one way each. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include "venlox/api/codec.hpp"
#include "venlox/api/wire_values.hpp"

using namespace venlox::api;

namespace {
std::vector<std::uint8_t> key_bytes(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  // The cast keeps the value modulo 256: the bytes start 3, 10, 17, and index 37 gives 262, stored
  // as 6.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}
}  // namespace

TEST(IdentityKey, ParsesCanonicalBase64OfAnMlDsa44Key) {
  const std::string text = base64_encode(key_bytes(1312));
  // 1312 bytes are 437 groups of three and one byte over, so 438 groups of four symbols, the last
  // ending in two '='.
  ASSERT_EQ(text.size(), 1752u);
  auto plain = parse_identity_key(text);
  auto padded = parse_identity_key(" \t" + text + "\n");
  ASSERT_TRUE(plain && padded);
  EXPECT_EQ(*plain, *padded);
  EXPECT_EQ(identity_key_bytes(*plain), key_bytes(1312));
}

TEST(IdentityKey, RefusalsAndTheirTexts) {
  const std::string good = base64_encode(key_bytes(1312));
  std::string url_safe = good;
  // The swap does alter the text: byte 36 is 36 * 7 + 3 = 255 and starts a group of three, so its
  // first symbol is '/'.
  for (auto& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  // Cuts exactly the two '=' signs.
  std::string unpadded = good.substr(0, good.size() - 2);
  std::string bad_bits = good;
  // The last byte is 220, whose low two bits are 0, so this symbol was 'A'. A decoder ignoring the
  // spare bits would read 'B' as the same key, giving one key two texts.
  bad_bits[bad_bits.size() - 3] = 'B';  // a non-zero trailing bit in the last symbol
  for (const std::string& t : {url_safe, unpadded, bad_bits})
    EXPECT_EQ(parse_identity_key(t).error(), "an identity key is not base64") << t.substr(t.size() - 6);
  // One byte either side of the right size, in sound base64, so the length alone is refused.
  for (std::size_t n : {1311u, 1313u})
    EXPECT_EQ(parse_identity_key(base64_encode(key_bytes(n))).error(),
              "an identity key is not an ML-DSA-44 public key");
}

TEST(SignupPass, Bounds) {
  for (std::size_t n : {15u, 65u}) EXPECT_EQ(signup_pass_from_bytes(key_bytes(n)).error(), "a sign-up pass is not 16 to 64 bytes");
  for (std::size_t n : {16u, 64u}) EXPECT_EQ(signup_pass_from_bytes(key_bytes(n))->bytes().size(), n);
}

TEST(ContentHash, FormsAndHeaders) {
  const std::string lower64 = std::string(63, 'a') + "0";
  std::string upper64 = lower64;
  for (auto& c : upper64) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The prefixed form takes lower-case digits only, while the bare form may be upper case. After
  // the prefix, 63 or 65 digits are refused.
  EXPECT_TRUE(parse_content_hash("v2-" + lower64));
  EXPECT_FALSE(parse_content_hash("v2-" + upper64));
  EXPECT_FALSE(is_valid_content_hash("v2-" + upper64));
  EXPECT_TRUE(is_valid_content_hash(upper64));
  EXPECT_FALSE(is_valid_content_hash("v2-" + lower64.substr(1)));
  EXPECT_FALSE(is_valid_content_hash("v2-" + lower64 + "a"));
  EXPECT_TRUE(upload_headers(lower64).empty());

  std::array<std::uint8_t, 32> digest{};
  for (int i = 0; i < 32; ++i) digest[i] = static_cast<std::uint8_t>(i);
  const std::string text = content_hash_text(digest);
  EXPECT_EQ(*parse_content_hash(text), digest);
  const auto headers = upload_headers(text);
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"if-none-match", "*"}));
  EXPECT_EQ(headers[1].first, "x-amz-checksum-sha256");
  EXPECT_EQ(headers[1].second.size(), 44u);
  // The header carries the 32 raw bytes in base64, 44 symbols, and not the hexadecimal text.
  EXPECT_EQ(headers[1].second, base64_encode(digest));
}
