#pragma once
// The frames of an animated GIF or WebP, composited onto the full canvas one after another
// (a GIF's disposal methods applied), handed to the caller as each is ready so that only
// the canvas (and, for a GIF that restores the previous picture, one copy of it) is held
// at any time.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include "venlox/engine/media/image_codec.hpp"

namespace venlox::engine::media {

// How long a frame stays, as a fraction of milliseconds (a GIF's hundredths come as n·10 / 1).
struct FrameDelay {
  std::uint32_t numerator = 0;
  std::uint32_t denominator = 1;
};

// Receives each composited frame; valid only during the call.
using FrameSink = std::function<void(const RgbaImage& canvas, FrameDelay delay)>;

// Reads at most `max_frames` frames in order; the count read, or why a frame (or the file)
// does not decode. A WebP without an animation has no frames here.
std::expected<std::size_t, std::string> read_animation_frames(std::span<const std::uint8_t> bytes,
                                                              std::size_t max_frames, const DecodeLimits& limits,
                                                              const FrameSink& sink);

// The first frame of a GIF on its canvas, transparent where the frame leaves it uncovered.
std::expected<RgbaImage, std::string> decode_gif_first_frame_rgba(std::span<const std::uint8_t> bytes,
                                                                  const DecodeLimits& limits);

}  // namespace venlox::engine::media
