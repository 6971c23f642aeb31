#pragma once
// Serving the interface's files to the web view from an asset table: the four lookup
// forms that let every client-side route receive the page, decompression per request,
// content types, and the content security policy header on HTML pages.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/ui/asset_table.hpp"
#include "venlox/ui/content_security_policy.hpp"

namespace venlox::ui {

// Finds the entry for a request path: the path without one trailing "/" (empty means
// "index.html"), then with ".html" appended, then followed by "/index.html", then
// "index.html". Request paths may come with or without their leading "/".
const EmbeddedAsset* resolve_asset(const AssetTable& table, std::string_view request_path);

// The raw bytes of an entry, or the decoder's complaint.
std::expected<std::vector<std::uint8_t>, std::string> decompress_asset(const EmbeddedAsset& asset);

// Content type of a file: taken from the leading bytes unless the path ends in ".svg";
// from the extension when the bytes say nothing or only "plain text".
std::string_view content_type_for(std::string_view path, std::span<const std::uint8_t> bytes);

struct AssetResponse {
  std::string path;           // the table path that answered
  std::string_view content_type;
  std::vector<std::uint8_t> body;
  std::string_view etag;
  // Set for HTML pages: the value of the Content-Security-Policy header.
  std::optional<std::string> content_security_policy;
};

// Serves one request. `script_nonce` is a fresh value per response that the shell also
// puts into nonce placeholders (the built page has none); empty for no nonce.
std::expected<AssetResponse, std::string> serve_asset(const AssetTable& table,
                                                      const ContentSecurityPolicy& policy,
                                                      std::string_view request_path,
                                                      std::string_view script_nonce);

}  // namespace venlox::ui
