#pragma once
// The thumbnail of a link preview's image: a JPEG of at most 600 × 600 pixels and 256 KiB,
// staged with the message or edit that carries the preview until it is uploaded with it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace venlox::engine::media {

struct PreviewThumbnail {
  std::vector<std::uint8_t> jpeg;
  std::optional<std::string> blurhash;  // none when it could not be computed
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

inline constexpr std::uint32_t kThumbnailBox = 600;
inline constexpr std::size_t kThumbnailMaxBytes = 262'144;
// Tried in this order; the first small enough is kept.
inline constexpr std::array<int, 3> kThumbnailQualities = {82, 70, 55};

// The thumbnail, or why there is none: "unsupported image format", a decode error or limit,
// an encoder error, or "no JPEG quality fits 262144 bytes".
std::expected<PreviewThumbnail, std::string> build_preview_thumbnail(std::span<const std::uint8_t> image);

// The same with every failure (running out of memory too) as none, with one diagnostics
// line saying why.
std::optional<PreviewThumbnail> make_preview_thumbnail(std::span<const std::uint8_t> image);

}  // namespace venlox::engine::media
