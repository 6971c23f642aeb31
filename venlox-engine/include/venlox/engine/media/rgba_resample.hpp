#pragma once
// Resampling RGBA pictures with a separable convolution filter (vertical pass, then
// horizontal), per channel in floating point, each result clamped to 0 ... 255. When
// shrinking, the kernel is stretched by the scale factor so every source pixel counts.
#include <cstdint>

#include "venlox/engine/media/image_codec.hpp"

namespace venlox::engine::media {

enum class ResampleFilter {
  Lanczos3,    // sinc(x)·sinc(x/3) for |x| < 3
  CatmullRom,  // the cubic with B = 0 and C = 0.5, |x| < 2
};

// `image` resampled to width × height (both at least 1).
RgbaImage resample_rgba(const RgbaImage& image, std::uint32_t width, std::uint32_t height, ResampleFilter filter);

// Fitted into edge × edge with Lanczos-3: unchanged when both sides are within it, else the
// longer side becomes `edge` and the other keeps the ratio (rounded, at least 1).
RgbaImage fit_rgba_within(const RgbaImage& image, std::uint32_t edge);

}  // namespace venlox::engine::media
