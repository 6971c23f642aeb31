/*
 * Turns a source picture into a lossless WebP still or a looping GIF that fits a byte ceiling.
 * process_emoji_image checks the byte count, format and header dimensions before it asks for
 * pixels, then picks the still or the animated path. Both paths walk a table of shrinking sizes
 * and stop at the first encoding that fits, and the animated path falls back to a still of its
 * first frame when none does. thin_frames and emoji_frame_delay_ms settle which frames survive and
 * how long they show, and emoji_storage_key names objects for the two content types produced here.
 */
#include "venlox/engine/emoji/emoji_image.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "venlox/engine/media/emoji_encoders.hpp"
#include "venlox/engine/media/image_signature.hpp"
#include "venlox/engine/media/rgba_resample.hpp"
#include "venlox/engine/media/square_icon.hpp"

namespace venlox::engine::emoji {

namespace {

using media::RgbaImage;

// Ordered largest first, because the first result that fits wins. The front entry is also the size
// at which animation frames are kept, so a larger edge in kAnimatedTries would gain no detail.
constexpr std::array<std::uint32_t, 4> kStillEdges = {64, 56, 48, 32};
struct AnimatedTry {
  std::size_t frame_budget;
  std::uint32_t edge;
};
// Frame budget and edge shrink together from try to try. A budget must not be zero, since
// thin_frames divides by it.
constexpr std::array<AnimatedTry, 4> kAnimatedTries = {{{60, 64}, {40, 56}, {24, 48}, {12, 32}}};
constexpr std::string_view kRefusedFormat = "emoji must be a PNG, JPEG, GIF or WebP";

core::CoreError emoji_unreadable(std::string detail) {
  return core::CoreError::user_detail(core::CoreErrorCode::ImageUnreadable, std::move(detail));
}

// Takes 64 bits so that a long sum is clamped before it is narrowed: 0 becomes 20, and 15,000
// becomes 10,000.
std::uint32_t clamp_delay(std::uint64_t ms) { return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(ms, 20, 10'000)); }

core::CoreResult<ProcessedEmoji> encode_static_emoji(const RgbaImage& frame, std::size_t ceiling) {
  for (std::uint32_t edge : kStillEdges) {
    // Each try fits from the original frame and not from the previous try, so resampling losses do
    // not add up.
    const RgbaImage fitted = media::fit_rgba_within(frame, edge);
    auto encoded = media::encode_webp_lossless(fitted);
    // An encoder failure ends the loop at once; only a result that is too large leads to a smaller
    // edge.
    if (!encoded) return std::unexpected(core::CoreError::message("webp encode: " + encoded.error()));
    if (encoded->size() <= ceiling)
      return ProcessedEmoji{.bytes = std::move(*encoded), .content_type = "image/webp", .frame_count = 1,
                            .width = fitted.width, .height = fitted.height, .animated = false};
  }
  return std::unexpected(core::CoreError::message(fmt::format("could not compress that image below {} bytes", ceiling)));
}

// None when no try fits the ceiling; an encoder failure ends the conversion.
core::CoreResult<std::optional<ProcessedEmoji>> encode_animated_emoji(const std::vector<RgbaImage>& frames,
                                                                      const std::vector<std::uint32_t>& delays,
                                                                      std::size_t ceiling) {
  for (const AnimatedTry& attempt : kAnimatedTries) {
    // Thinning starts again from the full delay list on each try, so k.index below always refers
    // to the complete frames vector.
    const auto kept = thin_frames(delays, attempt.frame_budget);
    std::vector<RgbaImage> fitted;
    fitted.reserve(kept.size());
    for (const KeptFrame& k : kept) fitted.push_back(media::fit_rgba_within(frames[k.index], attempt.edge));
    std::vector<media::GifFrame> sequence;
    // The sequence points into fitted, so fitted must be completely filled before this loop and
    // stay unchanged until the encoder returns.
    for (std::size_t i = 0; i < kept.size(); ++i) sequence.push_back({&fitted[i], kept[i].delay_ms});
    auto encoded = media::encode_looping_gif(sequence);
    if (!encoded) return std::unexpected(core::CoreError::message("gif encode: " + encoded.error()));
    // The front() calls below need at least one kept frame; the caller guarantees it by coming
    // here only with two or more frames.
    if (encoded->size() <= ceiling)
      return ProcessedEmoji{.bytes = std::move(*encoded), .content_type = "image/gif",
                            .frame_count = static_cast<std::uint32_t>(kept.size()), .width = fitted.front().width,
                            .height = fitted.front().height, .animated = true};
  }
  return std::optional<ProcessedEmoji>{};
}

}  // namespace

// The delay is a fraction of milliseconds. Integer division drops the remainder, so 100/3 gives
// 33, and a zero denominator is read as 100 ms instead of being divided by.
std::uint32_t emoji_frame_delay_ms(media::FrameDelay delay) {
  if (delay.denominator == 0) return clamp_delay(100);
  return clamp_delay(delay.numerator / delay.denominator);
}

// Merges neighbouring frames into groups so that at most `budget` remain while the playing time is
// kept, apart from clamping. With delays 40, 40, 40 and a budget of 2 the step is 2, giving frame
// 1 for 80 ms and frame 2 for 40 ms.
std::vector<KeptFrame> thin_frames(const std::vector<std::uint32_t>& delays_ms, std::size_t budget) {
  std::vector<KeptFrame> kept;
  const std::size_t n = delays_ms.size();
  if (n <= budget) {
    for (std::size_t i = 0; i < n; ++i) kept.push_back({i, delays_ms[i]});
    return kept;
  }
  // Rounds up, which keeps the group count within the budget but can leave it well below: 100
  // frames with a budget of 60 give a step of 2 and 50 frames.
  const std::size_t step = (n + budget - 1) / budget;
  for (std::size_t start = 0; start < n; start += step) {
    const std::size_t end = std::min(start + step, n);
    std::uint64_t total = 0;
    for (std::size_t i = start; i < end; ++i) total += delays_ms[i];
    total = std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max());
    // The last frame of a group stands for the whole group and takes its summed delay.
    kept.push_back({end - 1, clamp_delay(total)});
  }
  return kept;
}

// The key depends only on hash and type, so an uploader and a later reader arrive at the same one.
// The hash is inserted as given; checking its form is up to the caller.
core::CoreResult<std::string> emoji_storage_key(std::string_view content_hash, std::string_view content_type) {
  if (content_type == "image/webp") return fmt::format("emoji/{}.webp", content_hash);
  if (content_type == "image/gif") return fmt::format("emoji/{}.gif", content_hash);
  return std::unexpected(core::CoreError::message(fmt::format("not an emoji content type: {}", content_type)));
}

core::CoreResult<ProcessedEmoji> process_emoji_image(std::span<const std::uint8_t> source,
                                                     const EmojiConversionOptions& options) {
  if (source.empty())
    return std::unexpected(core::CoreError::user_detail(core::CoreErrorCode::ImageEmpty, "emoji file is empty"));
  if (source.size() > kEmojiSourceMax)
    return std::unexpected(core::CoreError::message(
        fmt::format("emoji source is {} bytes; the limit is {}", source.size(), kEmojiSourceMax)));
  const auto format = media::sniff_image_format(source);
  if (!format) return std::unexpected(emoji_unreadable("unrecognised image format"));
  if (!media::is_accepted_format(*format)) return std::unexpected(core::CoreError::message(std::string(kRefusedFormat)));
  // The dimensions come from the header, so an oversized canvas is refused before either decoding
  // path starts.
  const auto sides = media::image_header_size(source);
  if (!sides) return std::unexpected(emoji_unreadable("could not decode that image"));
  const auto [width, height] = *sides;
  if (width == 0 || height == 0) return std::unexpected(emoji_unreadable("image has a zero dimension"));
  if (width > kEmojiSourceSideMax || height > kEmojiSourceSideMax)
    return std::unexpected(core::CoreError::message(fmt::format("emoji source is {}x{}; the limit is {}x{}", width, height,
                                                                kEmojiSourceSideMax, kEmojiSourceSideMax)));

  // A GIF takes the animated path even if it holds a single frame; a WebP does so only when it
  // carries animation.
  const bool animation = *format == media::SniffedFormat::Gif ||
                         (*format == media::SniffedFormat::WebP && media::webp_has_animation(source));
  if (animation) {
    // Each frame is fitted to the largest edge as it arrives and only that is kept: the
    // full canvas exists once, however many frames the file holds. Smaller tries fit from
    // these.
    std::vector<RgbaImage> frames;
    std::vector<std::uint32_t> delays;
    // Both vectors grow together, so one index means the same frame in each.
    const media::FrameSink keep = [&](const RgbaImage& canvas, media::FrameDelay delay) {
      frames.push_back(media::fit_rgba_within(canvas, kStillEdges.front()));
      delays.push_back(emoji_frame_delay_ms(delay));
    };
    // The allocation limit is 12 bytes for each pixel of the largest accepted canvas, multiplied
    // in 64 bits.
    const media::DecodeLimits limits{.max_width = kEmojiSourceSideMax, .max_height = kEmojiSourceSideMax,
                                     .max_alloc = std::uint64_t{kEmojiSourceSideMax} * kEmojiSourceSideMax * 12};
    auto read = media::read_animation_frames(source, kEmojiFramesRead, limits, keep);
    if (!read) return std::unexpected(emoji_unreadable("could not decode that image"));
    if (frames.size() == 1) return encode_static_emoji(frames.front(), options.ceiling);
    // If the reader delivered no frame, neither branch is taken and the still decoder below gets
    // the file.
    if (frames.size() >= 2) {
      auto animated = encode_animated_emoji(frames, delays, options.ceiling);
      if (!animated) return std::unexpected(std::move(animated.error()));
      // An empty optional means that every try was too large, which is not an error: the first
      // frame is then encoded as a still.
      if (*animated) return std::move(**animated);
      return encode_static_emoji(frames.front(), options.ceiling);
    }
  }
  // Emoji keep their pixels as stored: no EXIF turn.
  auto decoded = media::decode_checked_image(source, kEmojiStillDecodeAlloc, kRefusedFormat, media::ExifTurn::AsStored);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return encode_static_emoji(*decoded, options.ceiling);
}

}  // namespace venlox::engine::emoji
