#pragma once
// Still pictures in and out: the four formats a thumbnail is made from (told by their first
// bytes, never by a name), decoded to 8-bit RGB under size limits that are checked from the
// header before any pixel buffer exists, and JPEG out. Every failure is a reason text; no
// codec library writes anything to the terminal.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace venlox::engine::media {

enum class ImageFormat { Png, Jpeg, Gif, WebP };

// None for anything else (BMP, SVG, text, too few bytes).
std::optional<ImageFormat> image_format_of(std::span<const std::uint8_t> bytes);

// Rows top to bottom, three bytes (R, G, B) per pixel, no padding.
struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

struct DecodeLimits {
  std::uint32_t max_width = 8192;
  std::uint32_t max_height = 8192;
  // The pixel buffers the decode needs, counted before they are made.
  std::uint64_t max_alloc = 268'435'456;
};

// Rows top to bottom, four bytes (R, G, B, A) per pixel, no padding, alpha not
// premultiplied. `has_alpha` says whether the source's pixel layout carries an alpha channel
// (a JPEG never does; every pixel may still be opaque when it is set).
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
  bool has_alpha = false;
};

// The sides a picture's header states, read without decoding any pixel (the logical screen
// of a GIF, the canvas of an animated WebP); none when the header does not read.
std::optional<std::pair<std::uint32_t, std::uint32_t>> image_header_size(std::span<const std::uint8_t> bytes);

// Whether a WebP file's header announces an animation.
bool webp_has_animation(std::span<const std::uint8_t> bytes);

// The first frame with its alpha; otherwise as decode_image.
std::expected<RgbaImage, std::string> decode_image_rgba(std::span<const std::uint8_t> bytes,
                                                        const DecodeLimits& limits = {});

// PNG of 8-bit RGBA with zlib's fastest level and adaptive row filtering.
std::expected<std::vector<std::uint8_t>, std::string> encode_png_rgba(const RgbaImage& image);

// The first frame of an animation; alpha is dropped (the colour under it is kept).
// "unsupported image format", "image is <w> × <h> pixels; the limit is <mw> × <mh>",
// "decoding needs <n> bytes; the limit is <limit>", or the decoder's own reason.
std::expected<RgbImage, std::string> decode_image(std::span<const std::uint8_t> bytes, const DecodeLimits& limits = {});

// A picture about to be shrunk to fit box_w × box_h: a JPEG may come out at 1/2, 1/4 or 1/8
// of its sides (libjpeg's own anti-aliased reduction while decoding, far cheaper than
// decoding it whole) but never smaller than its fit into the box; the other formats come out
// whole. The source sides are those the file states.
struct DecodedImage {
  RgbImage image;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
};
std::expected<DecodedImage, std::string> decode_image_for_box(std::span<const std::uint8_t> bytes, std::uint32_t box_w,
                                                              std::uint32_t box_h, const DecodeLimits& limits = {});

// Baseline JPEG, colour at full resolution (4:4:4), optimised Huffman tables; quality 1 to 100.
std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const RgbImage& image, int quality);

}  // namespace venlox::engine::media
