/*
 * Reads and writes identity keys, sign-up passes and content hashes, and derives upload headers
 * from a hash. Each parser checks size and form before it builds a value; a refusal comes back as
 * an error text or an empty optional.
 */
#include "venlox/api/wire_values.hpp"

#include <cstdlib>

#include "venlox/api/codec.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::api {
namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_any_hex(char c) { return is_lower_hex(c) || (c >= 'A' && c <= 'F'); }
// Right only for digits that is_lower_hex accepted: 'a' gives 10, but 'A' would give -22.
int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

}  // namespace

std::expected<IdentityKey, std::string_view> parse_identity_key(std::string text) {
  auto bytes = base64_decode(text::trim_unicode_white_space(text));
  if (!bytes) return std::unexpected("an identity key is not base64");
  if (bytes->size() != kIdentityKeyBytes) return std::unexpected("an identity key is not an ML-DSA-44 public key");
  // Encoded again from the decoded bytes, so the text kept is the encoder's own, without the white
  // space trimmed above.
  return IdentityKey(base64_encode(*bytes));
}

std::vector<std::uint8_t> identity_key_bytes(const IdentityKey& key) {
  auto bytes = base64_decode(key.text());
  if (!bytes) {
    // Only parse_identity_key builds keys, and it keeps canonical base64.
    std::abort();
  }
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

std::expected<SignupPass, std::string_view> signup_pass_from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 16 || bytes.size() > 64) return std::unexpected("a sign-up pass is not 16 to 64 bytes");
  SignupPass pass;
  pass.bytes_.assign(bytes.begin(), bytes.end());
  return pass;
}

std::optional<std::array<std::uint8_t, 32>> parse_content_hash(std::string_view text) {
  // Three characters of prefix and two digits for each of 32 bytes make 67.
  if (text.size() != 67 || text.substr(0, 3) != "v2-") return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) {
    // Byte i stands at 3 + 2i, so the last one, 31, is read from positions 65 and 66.
    const char hi = text[3 + 2 * i], lo = text[4 + 2 * i];
    if (!is_lower_hex(hi) || !is_lower_hex(lo)) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hex_value(hi) << 4 | hex_value(lo));
  }
  return out;
}

bool is_valid_content_hash(std::string_view text) {
  // The bare 64-digit form may use either case, while the prefixed form must be lower case.
  if (text.size() == 64) {
    bool all_hex = true;
    for (char c : text) all_hex &= is_any_hex(c);
    if (all_hex) return true;
  }
  return parse_content_hash(text).has_value();
}

std::string content_hash_text(std::span<const std::uint8_t, 32> digest) { return "v2-" + hex_encode(digest); }

std::vector<std::pair<std::string, std::string>> upload_headers(std::string_view content_hash) {
  const auto digest = parse_content_hash(content_hash);
  // A bare 64-digit hash passes is_valid_content_hash but has no headers, since only the prefixed
  // form parses.
  if (!digest) return {};
  // The checksum header carries the digest's bytes in base64, not the hex of the hash text.
  return {{"if-none-match", "*"}, {"x-amz-checksum-sha256", base64_encode(*digest)}};
}

}  // namespace venlox::api
