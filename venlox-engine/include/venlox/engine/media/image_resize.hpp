#pragma once
// Shrinking pictures: the size that fits a box with the aspect ratio kept, and an
// area-averaging resample (each new pixel is the mean of the source area it covers).
#include <cstdint>
#include <utility>

#include "venlox/engine/media/image_codec.hpp"

namespace venlox::engine::media {

// Unchanged when both sides are within the box; otherwise scaled by the smaller of
// box_w / width and box_h / height, each side rounded and at least 1.
std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t box_w,
                                                   std::uint32_t box_h);

// Scaled by r = min(box_w / width, box_h / height), larger or smaller, each side rounded
// (halves away from zero) and at least 1: a small picture grows until one side meets the box.
std::pair<std::uint32_t, std::uint32_t> scale_into(std::uint32_t width, std::uint32_t height, std::uint32_t box_w,
                                                   std::uint32_t box_h);

// `image` resampled to width × height (both at least 1).
RgbImage resize_image(const RgbImage& image, std::uint32_t width, std::uint32_t height);

}  // namespace venlox::engine::media
