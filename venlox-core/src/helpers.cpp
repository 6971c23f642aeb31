/*
 * Collects independent helpers: hex SHA-256 digests, a test for attachments in message content, a
 * lookup of build-time or environment values, and constructors that put a fixed prefix before an
 * error text. They share no state.
 */
#include "venlox/core/helpers.hpp"

#include <cstdlib>

#include "venlox/api/json.hpp"
#include "venlox/api/utf8.hpp"
#include "venlox/core/paths.hpp"
#include "venlox/crypto/hash.hpp"

namespace venlox::core {

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  const auto digest = crypto::hash(crypto::HashAlg::Sha256, bytes);
  std::string out;
  out.reserve(64);
  for (auto b : digest) {
    // High half first, and always two digits: the byte 0x0a becomes "0a", so the 32 bytes of a
    // digest give 64 characters.
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view text) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A shorter digest leaves the tail zero and a longer one is cut: 20 bytes fill out[0] to out[19],
// and the last 12 stay 0.
std::array<std::uint8_t, 32> digest_to_array32(std::span<const std::uint8_t> digest) {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size() && i < digest.size(); ++i) out[i] = digest[i];
  return out;
}

namespace {
// The value under `key` of an object (the last one when the key repeats), if any.
std::optional<api::JsonValue> member(const api::JsonValue& object, std::string_view key) {
  std::optional<api::JsonValue> found;
  for (std::size_t i = 0; i < object.size(); ++i)
    if (object.key(i) == key) found = object.entry(i);
  return found;
}
}  // namespace

bool content_has_attachments(std::string_view content) {
  // A cheap test before parsing: ordinary text is turned away by its first character, and so is
  // JSON with white space before the brace.
  if (content.empty() || content.front() != '{') return false;
  auto doc = api::parse_json(content);
  if (!doc || doc->root().kind() != api::JsonKind::object) return false;
  const auto list = member(doc->root(), "_att");
  if (!list || list->kind() != api::JsonKind::array) return false;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const api::JsonValue item = list->item(i);
    // One item with a string hash and a string key is enough; items of another shape are passed
    // over, not treated as an error.
    if (item.kind() != api::JsonKind::object) continue;
    const auto hash = member(item, "hash");
    const auto key = member(item, "key");
    if (hash && key && hash->kind() == api::JsonKind::string && key->kind() == api::JsonKind::string) return true;
  }
  return false;
}

CoreResult<std::string> build_or_env_value(std::string_view name, std::optional<std::string_view> build_value) {
  // The build value wins even when it is empty. An environment value that is not valid UTF-8 is
  // reported as missing.
  if (build_value) return std::string(*build_value);
  const std::string key(name);
  if (const char* v = std::getenv(key.c_str()); v != nullptr && api::is_valid_utf8(v)) return std::string(v);
  return std::unexpected(CoreError::config("missing env var: " + key));
}

CoreError device_settings_serialize_error(std::string_view json_error_text) {
  return CoreError::message("serialize device settings: " + std::string(json_error_text));
}

CoreError device_settings_write_error(const std::error_code& io_error) {
  return CoreError::message("write device-settings.json: " + io_error_text(io_error));
}

CoreError pty_error(const std::error_code& io_error) { return CoreError::message("PTY error: " + io_error_text(io_error)); }

}  // namespace venlox::core
