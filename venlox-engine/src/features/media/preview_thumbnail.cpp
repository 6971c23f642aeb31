#include "venlox/engine/media/preview_thumbnail.hpp"

#include <new>
#include <stdexcept>
#include <string_view>

#include <fmt/core.h>

#include "venlox/core/diag.hpp"
#include "venlox/engine/media/blurhash.hpp"
#include "venlox/engine/media/image_codec.hpp"
#include "venlox/engine/media/image_resize.hpp"

namespace venlox::engine::media {

std::expected<PreviewThumbnail, std::string> build_preview_thumbnail(std::span<const std::uint8_t> image) {
  auto decoded = decode_image_for_box(image, kThumbnailBox, kThumbnailBox);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // The fitted sides come from the file's own sides: a JPEG decoded at a reduced size would
  // round differently.
  const auto [width, height] = fit_within(decoded->source_width, decoded->source_height, kThumbnailBox, kThumbnailBox);
  RgbImage& picture = decoded->image;
  RgbImage scaled = width == picture.width && height == picture.height ? std::move(picture)
                                                                       : resize_image(picture, width, height);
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
  // The message goes out without a thumbnail; the reason alone (sides, limits, codec
  // message) is logged, never anything of the picture itself.
  auto skipped = [](std::string_view reason) -> std::optional<PreviewThumbnail> {
    core::diag_logf("[media] link preview thumbnail skipped: {}", reason);
    return std::nullopt;
  };
  try {
    auto made = build_preview_thumbnail(image);
    if (!made) return skipped(made.error());
    return std::move(*made);
  } catch (const std::bad_alloc&) {
    return skipped("out of memory");
  } catch (const std::length_error&) {
    return skipped("picture too large to hold");
  }
}

}  // namespace venlox::engine::media
