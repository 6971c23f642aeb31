/*
 * Finds the EXIF orientation of a JPEG or PNG and rearranges RGBA pixels so that the picture
 * stands upright. exif_orientation gives a value from 1 to 8, with 1 for other formats and for
 * missing or unusable data. apply_orientation takes that value and returns the picture unchanged
 * for 1.
 */
#include "venlox/engine/media/image_orientation.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include <libexif/exif-data.h>

namespace venlox::engine::media {

namespace {

// A PNG's eXIf chunk body (a bare TIFF structure), found before the first image data.
std::span<const std::uint8_t> png_exif_chunk(std::span<const std::uint8_t> bytes) {
  // Starts after the eight signature bytes. Each chunk has a 4-byte length, a 4-byte type, its
  // body and a 4-byte checksum, so 12 bytes come on top of the body.
  std::size_t at = 8;
  while (at + 12 <= bytes.size()) {
    const std::size_t length = std::size_t{bytes[at]} << 24 | std::size_t{bytes[at + 1]} << 16 |
                               std::size_t{bytes[at + 2]} << 8 | bytes[at + 3];
    // Compared with what remains, so a huge length cannot overflow a sum.
    if (length > bytes.size() - at - 12) return {};
    const auto type = std::string_view(reinterpret_cast<const char*>(bytes.data() + at + 4), 4);
    if (type == "eXIf") return bytes.subspan(at + 8, length);
    if (type == "IDAT" || type == "IEND") return {};
    at += 12 + length;
  }
  return {};
}

int orientation_of(ExifData* data) {
  if (!data) return 1;
  ExifEntry* entry = exif_data_get_entry(data, EXIF_TAG_ORIENTATION);
  // The entry's type and count are checked before two bytes are read from it as a short.
  if (!entry || entry->format != EXIF_FORMAT_SHORT || entry->components < 1 || !entry->data) return 1;
  const int value = exif_get_short(entry->data, exif_data_get_byte_order(data));
  return value >= 1 && value <= 8 ? value : 1;
}

}  // namespace

int exif_orientation(std::span<const std::uint8_t> bytes) {
  const auto format = image_format_of(bytes);
  std::unique_ptr<ExifData, void (*)(ExifData*)> data(nullptr, exif_data_unref);
  if (format == ImageFormat::Jpeg) {
    data.reset(exif_data_new_from_data(bytes.data(), static_cast<unsigned int>(std::min<std::size_t>(bytes.size(), 0xFFFFFFFFu))));
  } else if (format == ImageFormat::Png) {
    const auto chunk = png_exif_chunk(bytes);
    if (chunk.empty()) return 1;
    // libexif reads an EXIF block behind its "Exif\0\0" header.
    std::vector<std::uint8_t> block{'E', 'x', 'i', 'f', 0, 0};
    block.insert(block.end(), chunk.begin(), chunk.end());
    data.reset(exif_data_new_from_data(block.data(), static_cast<unsigned int>(block.size())));
  }
  return orientation_of(data.get());
}

// Goes through the target pixels and looks up the source of each. Values 5 to 8 swap the sides.
// For orientation 6, a 3 × 2 picture becomes 2 × 3, and target (0, 0) takes source (0, 1), the
// bottom left corner: a quarter turn clockwise.
RgbaImage apply_orientation(RgbaImage image, int orientation) {
  if (orientation <= 1 || orientation > 8) return image;
  const std::uint32_t w = image.width, h = image.height;
  const bool swaps = orientation >= 5;
  RgbaImage out{.width = swaps ? h : w, .height = swaps ? w : h, .pixels = std::vector<std::uint8_t>(image.pixels.size()),
                .has_alpha = image.has_alpha};
  for (std::uint32_t dy = 0; dy < out.height; ++dy) {
    for (std::uint32_t dx = 0; dx < out.width; ++dx) {
      std::uint32_t sx = dx, sy = dy;
      switch (orientation) {
        case 2: sx = w - 1 - dx; break;
        case 3: sx = w - 1 - dx; sy = h - 1 - dy; break;
        case 4: sy = h - 1 - dy; break;
        case 5: sx = dy; sy = dx; break;
        case 6: sx = dy; sy = h - 1 - dx; break;
        case 7: sx = w - 1 - dy; sy = h - 1 - dx; break;
        case 8: sx = w - 1 - dy; sy = dx; break;
        default: break;
      }
      std::memcpy(&out.pixels[(std::size_t{dy} * out.width + dx) * 4], &image.pixels[(std::size_t{sy} * w + sx) * 4], 4);
    }
  }
  return out;
}

}  // namespace venlox::engine::media
