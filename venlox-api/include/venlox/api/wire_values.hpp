#pragma once
// Small value types shared with the server's API: the server's identity key as text,
// the sign-up pass of a join link, and the content hash of a stored blob.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace venlox::api {

inline constexpr std::size_t kIdentityKeyBytes = 1312;  // an ML-DSA-44 public key

// A deployment's identity key, held as canonical base64 of exactly 1312 bytes.
class IdentityKey {
 public:
  const std::string& text() const { return text_; }
  friend bool operator==(const IdentityKey&, const IdentityKey&) = default;

 private:
  friend std::expected<IdentityKey, std::string_view> parse_identity_key(std::string text);
  explicit IdentityKey(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Trims Unicode white space, decodes strict base64 and re-encodes it, so keys that differ
// only in surrounding white space compare equal.
[[nodiscard]] std::expected<IdentityKey, std::string_view> parse_identity_key(std::string text);
std::vector<std::uint8_t> identity_key_bytes(const IdentityKey& key);

// A join link's sign-up pass: 16 to 64 bytes.
class SignupPass {
 public:
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  friend std::expected<SignupPass, std::string_view> signup_pass_from_bytes(std::span<const std::uint8_t>);
  std::vector<std::uint8_t> bytes_;
};
[[nodiscard]] std::expected<SignupPass, std::string_view> signup_pass_from_bytes(std::span<const std::uint8_t> bytes);

// "v2-" followed by 64 lowercase hexadecimal digits of a SHA-256 digest.
std::optional<std::array<std::uint8_t, 32>> parse_content_hash(std::string_view text);
// Also accepts the older form: 64 hexadecimal digits of either case without a prefix.
bool is_valid_content_hash(std::string_view text);
std::string content_hash_text(std::span<const std::uint8_t, 32> digest);

// Headers for an object-store upload of a "v2-" hash: no overwrite, and the checksum.
std::vector<std::pair<std::string, std::string>> upload_headers(std::string_view content_hash);

}  // namespace venlox::api
