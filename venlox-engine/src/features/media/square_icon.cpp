/*
 * Turns the bytes of an image file into a square icon, encoded as PNG or JPEG. prepare_square_icon
 * checks the input size, decodes through decode_checked_image, crops the centre, shrinks and
 * encodes, then checks the size of the result. Each step hands a fresh picture to the next, and
 * the first failure ends the run with its error.
 */
#include "venlox/engine/media/square_icon.hpp"

#include <algorithm>
#include <cstring>

#include "venlox/engine/media/image_orientation.hpp"
#include "venlox/engine/media/image_signature.hpp"
#include "venlox/engine/media/rgba_resample.hpp"

namespace venlox::engine::media {

namespace {

core::CoreError unreadable_image(std::string detail) {
  return core::CoreError::user_detail(core::CoreErrorCode::ImageUnreadable, std::move(detail));
}

// The rectangle must lie inside the image, as nothing here checks it. Rows are copied one by one
// because the source rows may be wider than the crop.
RgbaImage crop_rgba(const RgbaImage& image, std::uint32_t left, std::uint32_t top, std::uint32_t width,
                    std::uint32_t height) {
  RgbaImage out{.width = width, .height = height, .pixels = std::vector<std::uint8_t>(std::size_t{width} * height * 4),
                .has_alpha = image.has_alpha};
  for (std::uint32_t y = 0; y < height; ++y)
    std::memcpy(&out.pixels[std::size_t{y} * width * 4], &image.pixels[(std::size_t{top + y} * image.width + left) * 4],
                std::size_t{width} * 4);
  return out;
}

}  // namespace

core::CoreResult<RgbaImage> decode_checked_image(std::span<const std::uint8_t> bytes, std::uint64_t max_alloc,
                                                 std::string_view unsupported_message, ExifTurn turn) {
  // The signature is judged before any decoding, so an unsupported format gets the caller's own
  // message instead of a decoder error.
  const auto format = sniff_image_format(bytes);
  if (!format) return std::unexpected(unreadable_image("unrecognised image format"));
  if (!is_accepted_format(*format)) return std::unexpected(core::CoreError::message(std::string(unsupported_message)));
  auto decoded = decode_image_rgba(bytes, DecodeLimits{.max_width = 8192, .max_height = 8192, .max_alloc = max_alloc});
  if (!decoded) return std::unexpected(unreadable_image("could not decode that image"));
  // The orientation is read from the file bytes, not from the decoded pixels, and is applied
  // before the caller sees width and height, which a quarter turn swaps.
  RgbaImage picture =
      turn == ExifTurn::Upright ? apply_orientation(std::move(*decoded), exif_orientation(bytes)) : std::move(*decoded);
  if (picture.width == 0 || picture.height == 0) return std::unexpected(unreadable_image("image has a zero dimension"));
  return picture;
}

// Expects a square picture: only the width is tested, and both sides become side. A smaller
// picture is returned as it is, not enlarged.
RgbaImage shrink_to_side(const RgbaImage& image, std::uint32_t side) {
  if (image.width <= side) return image;
  return resample_rgba(image, side, side, ResampleFilter::CatmullRom);
}

core::CoreResult<EncodedIcon> encode_icon(const RgbaImage& image) {
  bool transparent = false;
  // An alpha channel alone does not call for PNG. The scan reads every fourth byte from index 3
  // and stops at the first value other than 255; a fully opaque picture goes on to JPEG.
  if (image.has_alpha)
    for (std::size_t i = 3; i < image.pixels.size() && !transparent; i += 4) transparent = image.pixels[i] != 255;
  if (transparent) {
    auto png = encode_png_rgba(image);
    if (!png) return std::unexpected(core::CoreError::message("encode png: " + png.error()));
    return EncodedIcon{std::move(*png), "png"};
  }
  RgbImage rgb{.width = image.width, .height = image.height, .pixels = std::vector<std::uint8_t>(std::size_t{image.width} * image.height * 3)};
  for (std::size_t i = 0, n = std::size_t{image.width} * image.height; i < n; ++i)
    std::memcpy(&rgb.pixels[i * 3], &image.pixels[i * 4], 3);
  auto jpeg = encode_jpeg(rgb, 85);
  if (!jpeg) return std::unexpected(core::CoreError::message("encode jpeg: " + jpeg.error()));
  return EncodedIcon{std::move(*jpeg), "jpg"};
}

core::CoreResult<SquareIcon> prepare_square_icon(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected(core::CoreError::user_detail(core::CoreErrorCode::ImageEmpty, "image file is empty"));
  if (bytes.size() > kIconSourceMax)
    return std::unexpected(core::CoreError::user_detail(core::CoreErrorCode::ImageTooLarge, "that image is too large"));
  auto decoded = decode_checked_image(bytes, kIconDecodeAlloc, "a profile picture must be a PNG, JPEG, GIF or WebP");
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // The shorter side sets the square, so 300 x 200 is cropped to 200 x 200 from left 50, top 0.
  // With an odd surplus the division rounds down and the extra column or row is lost at the right
  // or bottom.
  const std::uint32_t side = std::min(decoded->width, decoded->height);
  RgbaImage square = crop_rgba(*decoded, (decoded->width - side) / 2, (decoded->height - side) / 2, side, side);
  decoded->pixels = {};
  auto encoded = encode_icon(shrink_to_side(square, kIconSide));
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  // The encoded size is known only now, so this limit is separate from the one on the source
  // bytes.
  if (encoded->bytes.size() > kIconEncodedMax)
    return std::unexpected(core::CoreError::user_detail(core::CoreErrorCode::ImageTooLarge, "that image is too large"));
  return SquareIcon{std::move(encoded->bytes), encoded->format == "png" ? "image/png" : "image/jpeg"};
}

}  // namespace venlox::engine::media
