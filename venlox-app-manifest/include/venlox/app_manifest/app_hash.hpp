#pragma once
// The one canonical JSON writer (whatever is signed or hashed goes through it) and the manifest
// hash that names one manifest text whatever its white space, key order or escapes.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "venlox/api/json.hpp"
#include "venlox/app_manifest/validation.hpp"

namespace venlox::app_manifest {

using Digest = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kManifestHashLabel = "venlox-app-manifest-v1";

// No white space; object keys sorted by their UTF-16 code units; integers exactly in decimal;
// only quotation mark, reverse solidus and characters below U+0020 escaped. A float anywhere is
// a parse error ("non-integer number 1.0; a manifest holds whole numbers only").
std::expected<std::string, ManifestError> canonical_json(const api::ordered_json& value);
// The same over a parsed document's value; of a key repeated in one object the last value counts.
std::expected<std::string, ManifestError> canonical_json(const api::JsonValue& value);

// SHA-256 over the label and the canonical form of the manifest text read as generic JSON (keys
// that no manifest field has count too; a repeated key counts by its last value).
std::expected<Digest, ManifestError> compute_manifest_hash(std::string_view manifest_text);

// 64 lower-case hexadecimal digits, high nibble first.
std::string digest_hex(std::span<const std::uint8_t, 32> digest);

}  // namespace venlox::app_manifest
