#pragma once
// The two stored forms of a custom emoji: lossless WebP (alpha kept) for a still picture,
// and a GIF that loops forever for an animation, each frame with its own palette.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "venlox/engine/media/image_codec.hpp"

namespace venlox::engine::media {

// VP8L; the encoder's reason on failure.
std::expected<std::vector<std::uint8_t>, std::string> encode_webp_lossless(const RgbaImage& image);

struct GifFrame {
  const RgbaImage* image = nullptr;  // all frames of one size
  std::uint32_t delay_ms = 0;        // written in hundredths, rounded
};

// A GIF89a with the NETSCAPE2.0 loop-forever block; every frame quantised to a palette of
// its own, as small as its colours allow (pixels with alpha under 128 become the frame's
// transparent index, and a frame is cleared before a next one with such pixels is drawn).
// giflib's reason on failure.
std::expected<std::vector<std::uint8_t>, std::string> encode_looping_gif(const std::vector<GifFrame>& frames);

}  // namespace venlox::engine::media
