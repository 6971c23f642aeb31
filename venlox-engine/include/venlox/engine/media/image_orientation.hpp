#pragma once
// The EXIF orientation a photograph carries (a JPEG's APP1 segment, a PNG's eXIf chunk) and
// turning a decoded picture upright by it.
#include <cstdint>
#include <span>

#include "venlox/engine/media/image_codec.hpp"

namespace venlox::engine::media {

// 1 to 8 as EXIF numbers them; 1 (upright) when there is none or it does not read.
int exif_orientation(std::span<const std::uint8_t> bytes);

// The picture turned and mirrored so that orientation `orientation` comes out upright.
RgbaImage apply_orientation(RgbaImage image, int orientation);

}  // namespace venlox::engine::media
