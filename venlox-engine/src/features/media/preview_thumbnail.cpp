#include "venlox/engine/media/preview_thumbnail.hpp"

#include <new>

#include <fmt/core.h>

#include "venlox/engine/media/blurhash.hpp"
#include "venlox/engine/media/image_codec.hpp"
#include "venlox/engine/media/image_resize.hpp"

namespace venlox::engine::media {

std::expected<PreviewThumbnail, std::string> build_preview_thumbnail(std::span<const std::uint8_t> image) {
  auto decoded = decode_image(image);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  const auto [width, height] = fit_within(decoded->width, decoded->height, kThumbnailBox, kThumbnailBox);
  RgbImage scaled = width == decoded->width && height == decoded->height ? std::move(*decoded)
                                                                         : resize_image(*decoded, width, height);
  PreviewThumbnail out;
  out.width = scaled.width;
  out.height = scaled.height;
  if (auto hash = image_blurhash(scaled)) out.blurhash = std::move(*hash);
  for (int quality : kThumbnailQualities) {
    auto jpeg = encode_jpeg(scaled, quality);
    if (!jpeg) return std::unexpected(std::move(jpeg.error()));
    if (jpeg->size() <= kThumbnailMaxBytes) {
      out.jpeg = std::move(*jpeg);
      return out;
    }
  }
  return std::unexpected(fmt::format("no JPEG quality fits {} bytes", kThumbnailMaxBytes));
}

std::optional<PreviewThumbnail> make_preview_thumbnail(std::span<const std::uint8_t> image) {
  try {
    auto made = build_preview_thumbnail(image);
    if (!made) return std::nullopt;
    return std::move(*made);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
}

}  // namespace venlox::engine::media
