/*
 * Turns a request path into a response: resolve_asset picks the table entry, decompress_asset
 * unpacks it, and serve_asset adds the type and tag stored in the table, plus the policy header
 * for HTML. content_type_for works from bytes and extension on its own; serve_asset does not call
 * it. The type and tag in a response are views of the table's text, so that text must outlive the
 * response.
 */
#include "venlox/ui/asset_serving.hpp"

#include <array>
#include <cstring>

#include <brotli/decode.h>
#include <fmt/format.h>

namespace venlox::ui {
namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string with_leading_slash(std::string_view path) {
  std::string out;
  if (path.empty() || path.front() != '/') out += '/';
  out += path;
  return out;
}

bool starts_with_bytes(std::span<const std::uint8_t> bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

// The prefix must be given in lower case, since only the bytes are folded.
bool starts_with_text_ci(std::span<const std::uint8_t> bytes, std::string_view prefix) {
  // Leading white space and a byte-order mark do not count.
  std::size_t i = 0;
  if (starts_with_bytes(bytes, "\xEF\xBB\xBF")) i = 3;
  while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n')) ++i;
  // i never passes the size here, so the subtraction cannot wrap.
  if (bytes.size() - i < prefix.size()) return false;
  for (std::size_t k = 0; k < prefix.size(); ++k) {
    auto c = static_cast<char>(bytes[i + k]);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[k]) return false;
  }
  return true;
}

// What the leading bytes say; empty when they say nothing better than plain text.
std::string_view sniff_content_type(std::span<const std::uint8_t> bytes) {
  if (starts_with_bytes(bytes, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts_with_bytes(bytes, "\xFF\xD8\xFF")) return "image/jpeg";
  if (starts_with_bytes(bytes, "GIF87a") || starts_with_bytes(bytes, "GIF89a")) return "image/gif";
  // Bytes 4 to 7 hold the RIFF length, so the format name is compared at offset 8, and 12 bytes
  // must be there.
  if (bytes.size() >= 12 && starts_with_bytes(bytes, "RIFF") && std::memcmp(bytes.data() + 8, "WEBP", 4) == 0)
    return "image/webp";
  // The explicit length is needed: built from the bare literal, the view would stop at the first
  // zero byte, be empty and match every file.
  if (starts_with_bytes(bytes, std::string_view("\x00\x00\x01\x00", 4))) return "image/vnd.microsoft.icon";
  if (starts_with_bytes(bytes, "wOF2")) return "font/woff2";
  if (starts_with_bytes(bytes, "wOFF")) return "font/woff";
  if (starts_with_bytes(bytes, "%PDF-")) return "application/pdf";
  if (starts_with_text_ci(bytes, "<!doctype html") || starts_with_text_ci(bytes, "<html"))
    return "text/html";
  return {};
}

std::string_view content_type_from_extension(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kByExtension{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  }};
  // Case-sensitive, and the order of the entries does not matter: "a.woff2" does not end in
  // ".woff".
  for (const auto& [extension, type] : kByExtension)
    if (ends_with(path, extension)) return type;
  return "application/octet-stream";
}

}  // namespace

// A request for "/settings/" tries "/settings", "/settings.html", "/settings/index.html" and then
// "/index.html". A missing script or image therefore also gets the page, and the result is null
// only if the table has no "/index.html".
const EmbeddedAsset* resolve_asset(const AssetTable& table, std::string_view request_path) {
  std::string path(request_path);
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty() || path == "/") path = "index.html";
  const std::string base = with_leading_slash(path);
  for (const std::string& candidate : {base, base + ".html", base + "/index.html", std::string("/index.html")}) {
    if (const auto* asset = find_asset(table, candidate)) return asset;
  }
  return nullptr;
}

std::expected<std::vector<std::uint8_t>, std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::vector<std::uint8_t> out(asset.raw_size);
  // Goes in as the room in the buffer and comes back as the bytes written. Output longer than
  // raw_size does not fit and is reported as damaged, while shorter output decodes well and is
  // caught by the size check below.
  std::size_t decoded = out.size();
  const auto result = BrotliDecoderDecompress(asset.brotli_size, asset.brotli_data, &decoded, out.data());
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::unexpected(fmt::format("{}: brotli stream is damaged", asset.path));
  if (decoded != asset.raw_size)
    return std::unexpected(fmt::format("{}: decompressed to {} bytes, expected {}", asset.path, decoded, asset.raw_size));
  return out;
}

std::string_view content_type_for(std::string_view path, std::span<const std::uint8_t> bytes) {
  if (!ends_with(path, ".svg")) {
    // Bytes win over the name: a PNG stored as "a.jpg" is reported as image/png.
    if (auto sniffed = sniff_content_type(bytes); !sniffed.empty()) return sniffed;
  }
  return content_type_from_extension(path);
}

std::expected<AssetResponse, std::string> serve_asset(const AssetTable& table,
                                                      const ContentSecurityPolicy& policy,
                                                      std::string_view request_path,
                                                      std::string_view script_nonce) {
  const EmbeddedAsset* asset = resolve_asset(table, request_path);
  if (asset == nullptr) return std::unexpected(fmt::format("no asset for {} and no index.html", request_path));
  auto body = decompress_asset(*asset);
  if (!body) return std::unexpected(body.error());
  AssetResponse response{std::string(asset->path), asset->content_type, std::move(*body), asset->etag, std::nullopt};
  // An exact match: a table type with a charset added would get no policy header.
  if (asset->content_type == "text/html")
    response.content_security_policy = content_security_policy_header(policy, table.script_hashes, script_nonce);
  return response;
}

}  // namespace venlox::ui
