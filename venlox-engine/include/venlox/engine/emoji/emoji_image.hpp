#pragma once
// The one stored form of a custom emoji picture, whatever the user picked: a still becomes
// lossless WebP, an animation a looping GIF, both at most 64 pixels on the longer side and
// at most 49,152 bytes; named by the SHA-256 of the converted bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/core/error.hpp"
#include "venlox/engine/media/animation_frames.hpp"

namespace venlox::engine::emoji {

inline constexpr std::size_t kEmojiSourceMax = 8'388'608;
inline constexpr std::uint32_t kEmojiSourceSideMax = 4096;
inline constexpr std::uint64_t kEmojiStillDecodeAlloc = 268'435'456;
inline constexpr std::size_t kEmojiFramesRead = 300;
inline constexpr std::size_t kEmojiCeiling = 49'152;

struct ProcessedEmoji {
  std::vector<std::uint8_t> bytes;
  std::string content_type;  // "image/webp" or "image/gif"
  std::uint32_t frame_count = 1;
  std::uint32_t width = 0;   // of the first frame for a GIF
  std::uint32_t height = 0;
  bool animated = false;
};

// The ceiling the tries are held to; only tests lower it, to reach the tries that a real
// picture of at most 64 pixels never needs.
struct EmojiConversionOptions {
  std::size_t ceiling = kEmojiCeiling;
};

core::CoreResult<ProcessedEmoji> process_emoji_image(std::span<const std::uint8_t> source,
                                                     const EmojiConversionOptions& options = {});

// Whole milliseconds; 100 when the denominator is 0; then held within 20 ... 10,000.
std::uint32_t emoji_frame_delay_ms(media::FrameDelay delay);

// One frame kept by an animated try: the index of the frame read, and how long it shows.
struct KeptFrame {
  std::size_t index = 0;
  std::uint32_t delay_ms = 0;
};
// Every frame with its own delay when there are at most `budget`; otherwise groups of
// ceil(n / budget) consecutive frames, each shown as its last frame for the group's summed
// delay (saturating, then held within 20 ... 10,000).
std::vector<KeptFrame> thin_frames(const std::vector<std::uint32_t>& delays_ms, std::size_t budget);

// "emoji/<hash>.webp" or ".gif"; "not an emoji content type: <type>" for any other type.
core::CoreResult<std::string> emoji_storage_key(std::string_view content_hash, std::string_view content_type);

}  // namespace venlox::engine::emoji
