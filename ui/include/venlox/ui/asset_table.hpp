#pragma once
// The web interface's files as one read-only table of Brotli-compressed entries.
// The program's own table is generated at build time (embedded_asset_table.hpp); tests
// build small tables of their own.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace venlox::ui {

struct EmbeddedAsset {
  std::string_view path;          // "/index.html", "/assets/index.fSFNrwmo.js"
  std::string_view content_type;  // decided once when the table is built
  const std::uint8_t* brotli_data;
  std::size_t brotli_size;
  std::size_t raw_size;           // length after decompression
  std::string_view etag;          // quoted SHA-256 hex of the raw bytes

  std::span<const std::uint8_t> brotli() const { return {brotli_data, brotli_size}; }
};

// One script hash of the content security policy: kind "script", "sha256-<base64>".
struct ScriptHash {
  std::string_view kind;
  std::string_view value;
};

struct AssetTable {
  std::span<const EmbeddedAsset> assets;  // sorted by path
  std::span<const ScriptHash> script_hashes;  // applies to every page; no page has its own
};

// Exact-path lookup; nullptr when the path is not in the table.
const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path);

}  // namespace venlox::ui
