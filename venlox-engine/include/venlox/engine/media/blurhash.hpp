#pragma once
// The blurhash of a picture: a short text from which an interface paints a blurred
// placeholder before the picture itself has arrived. The standard encoding: per component
// a cosine-weighted mean of the linear-light colour, the first one as sRGB in four base-83
// digits, the others quantised against their largest magnitude, two digits each.
#include <cstdint>
#include <expected>
#include <string>

#include "venlox/engine/media/image_codec.hpp"

namespace venlox::engine::media {

// 1 to 9 components across and down; "blurhash needs 1 to 9 components" or "blurhash of an
// empty image" otherwise.
std::expected<std::string, std::string> encode_blurhash(const RgbImage& image, int components_x, int components_y);

// The attachments' blurhash: 4 across and 3 down, computed on a copy shrunk to fit 64 × 64
// (a smaller picture is used as it is).
std::expected<std::string, std::string> image_blurhash(const RgbImage& image);

}  // namespace venlox::engine::media
