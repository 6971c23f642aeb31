#pragma once
// The link preview a message may carry: a title, an optional description and an optional
// small image for a link that stands in the message text. The sender puts it in the sealed
// plaintext; every path that stores one in a message row (a received envelope, the
// sender's own row, outbox and edit rows) accepts it against that row's text first, so a
// preview never describes a link the text does not hold.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "venlox/core/error.hpp"

namespace venlox::core::db {

struct PreviewImage {
  std::string key;  // "media/" + hash + ".enc"
  std::string url;
  std::string hash;
  std::int64_t kv = 0;
  std::optional<std::uint8_t> v;
  std::string sha;
  std::string ct;
  std::uint64_t size = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::optional<std::string> bh;
  friend bool operator==(const PreviewImage&, const PreviewImage&) = default;
};

struct LinkPreview {
  std::string url;
  std::string title;
  std::optional<std::string> description;
  std::optional<PreviewImage> image;
  friend bool operator==(const LinkPreview&, const LinkPreview&) = default;
};

// A received preview section larger than this is ignored.
inline constexpr std::size_t kMaxPreviewSectionBytes = 8192;
inline constexpr std::size_t kPreviewTitleChars = 200;
inline constexpr std::size_t kPreviewDescriptionChars = 300;

// Compact JSON, keys in declaration order, optional keys left out when absent; an error
// when a text of the preview is not UTF-8.
CoreResult<std::string> link_preview_to_json(const LinkPreview& preview);

// The record read from JSON: an object (unknown keys ignored, a repeated or missing
// required key an error) or the array form of each record; none on any error.
std::optional<LinkPreview> parse_link_preview(std::string_view json);

// A received 0xF9 section: none above kMaxPreviewSectionBytes, else as from_stored.
std::optional<LinkPreview> decode_link_preview(std::string_view section, std::string_view message_text);
// A preview this device holds as JSON (no size limit), accepted against the text.
std::optional<LinkPreview> link_preview_from_stored(std::string_view json, std::string_view message_text);
// The preview kept for this text, or none (see the rules in link_preview.cpp).
std::optional<LinkPreview> accept_against_text(LinkPreview preview, std::string_view message_text);

// At most 2,048 bytes, an absolute https URL with a non-empty host.
bool is_previewable_url(std::string_view url);

// Bidirectional controls and control characters dropped, white space runs made one space,
// trimmed, and cut to `limit` characters with a trailing ellipsis when longer.
std::string clean_preview_text(std::string_view text, std::size_t limit);

}  // namespace venlox::core::db
