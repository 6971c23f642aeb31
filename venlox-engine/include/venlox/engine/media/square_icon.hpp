#pragma once
// Pictures users hand over, decoded under fixed limits and turned upright, and the square
// icon (avatar, group icon) made from one: the centred square, at most 1,024 pixels a side,
// PNG when some pixel is transparent, otherwise JPEG.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/core/error.hpp"
#include "venlox/engine/media/image_codec.hpp"

namespace venlox::engine::media {

inline constexpr std::uint64_t kIconDecodeAlloc = 536'870'912;
inline constexpr std::size_t kIconSourceMax = 33'554'432;
inline constexpr std::size_t kIconEncodedMax = 8'388'608;
inline constexpr std::uint32_t kIconSide = 1024;

// Whether a decoded picture is turned upright by its EXIF orientation or kept as stored.
enum class ExifTurn { Upright, AsStored };

// PNG, JPEG, GIF (its first frame) or WebP, at most 8,192 pixels a side and `max_alloc`
// bytes while decoding, upright by its EXIF orientation unless `turn` keeps it as stored.
// Another known picture format is the plain error `unsupported_message`; unknown bytes, a
// decode failure or a zero side are the coded `image_unreadable`.
core::CoreResult<RgbaImage> decode_checked_image(std::span<const std::uint8_t> bytes, std::uint64_t max_alloc,
                                                 std::string_view unsupported_message,
                                                 ExifTurn turn = ExifTurn::Upright);

// Resized to side × side with the Catmull-Rom cubic when wider than `side`; else a copy.
RgbaImage shrink_to_side(const RgbaImage& image, std::uint32_t side);

struct EncodedIcon {
  std::vector<std::uint8_t> bytes;
  std::string format;  // "png" or "jpg"
};
// PNG when the layout has alpha and some pixel is not opaque; else baseline JPEG, quality 85.
core::CoreResult<EncodedIcon> encode_icon(const RgbaImage& image);

struct SquareIcon {
  std::vector<std::uint8_t> bytes;
  std::string content_type;  // "image/png" or "image/jpeg"
};
core::CoreResult<SquareIcon> prepare_square_icon(std::span<const std::uint8_t> bytes);

}  // namespace venlox::engine::media
