/*
 * Makes and reads ULIDs: 48 bits of Unix milliseconds followed by 80 random bits, written as 26
 * base-32 symbols. new_ulid pairs the clock with fresh random bytes, or with the previous ones
 * plus one when the millisecond has not changed, and ulid_text spells the result. parse_ulid turns
 * such a text back into 16 bytes, from which ulid_timestamp_ms takes the time. The last time and
 * random part are shared by all threads behind a mutex.
 */
#include "venlox/api/ulid.hpp"

#include <chrono>
#include <mutex>

#include "venlox/api/codec.hpp"
#include "venlox/crypto/random.hpp"

namespace venlox::api {
namespace {

constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// I, L, O and U are not in the alphabet, so they give -1 here rather than being read as look-alike
// digits.
int strict_symbol_value(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  const auto at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// The last ULID handed out, so that one millisecond's ULIDs ascend.
struct LastUlid {
  std::mutex lock;
  std::uint64_t unix_ms = 0;
  std::array<std::uint8_t, 10> random{};
};

// Adds one to the big-endian number; false when it wrapped to zero.
bool increment(std::array<std::uint8_t, 10>& random) {
  // Carries from the last byte towards the first: an ending of 01 ff becomes 02 00, and the loop
  // goes on only while a byte wraps to zero.
  for (auto it = random.rbegin(); it != random.rend(); ++it) {
    if (++*it != 0) return true;
  }
  return false;
}

}  // namespace

std::string ulid_text(std::uint64_t unix_ms, std::span<const std::uint8_t, 10> random) {
  // 128 bits = 2 padding bits + 26 * 5; the first symbol holds 3 bits.
  unsigned __int128 value = unix_ms & 0xFFFF'FFFF'FFFFull;
  for (const std::uint8_t b : random) value = (value << 8) | b;
  std::string out(kUlidTextLength, '0');
  for (std::size_t i = kUlidTextLength; i-- > 0;) {
    out[i] = kAlphabet[static_cast<std::size_t>(value & 31)];
    value >>= 5;
  }
  return out;
}

crypto::Result<std::string> new_ulid() {
  static LastUlid last;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto unix_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  std::lock_guard guard(last.lock);
  if (unix_ms == last.unix_ms && increment(last.random)) return ulid_text(unix_ms, last.random);
  std::array<std::uint8_t, 10> random{};
  if (auto filled = crypto::random_fill(random); !filled) return std::unexpected(filled.error());
  // Stored only after the draw succeeded, so a failure returns its error without recording the new
  // time.
  last.unix_ms = unix_ms;
  last.random = random;
  return ulid_text(unix_ms, random);
}

std::expected<std::array<std::uint8_t, 16>, std::string> parse_ulid(std::string_view text) {
  if (text.size() != kUlidTextLength) return std::unexpected(std::string("invalid length"));
  unsigned __int128 value = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int v = strict_symbol_value(text[i]);
    // 26 symbols could carry 130 bits, so the first may be at most 7; a text starting with 8 would
    // overflow 128 bits.
    if (v < 0 || (i == 0 && v > 7)) return std::unexpected(std::string("invalid character"));
    value = (value << 5) | static_cast<unsigned>(v);
  }
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = bytes.size(); i-- > 0;) {
    bytes[i] = static_cast<std::uint8_t>(value & 0xff);
    value >>= 8;
  }
  return bytes;
}

std::expected<std::uint64_t, std::string> ulid_timestamp_ms(std::string_view text) {
  auto bytes = parse_ulid(text);
  if (!bytes) return std::unexpected(bytes.error());
  std::uint64_t ms = 0;
  // The time is the first six bytes, most significant first.
  for (std::size_t i = 0; i < 6; ++i) ms = (ms << 8) | (*bytes)[i];
  return ms;
}

}  // namespace venlox::api
