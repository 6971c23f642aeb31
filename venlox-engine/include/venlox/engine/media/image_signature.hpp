#pragma once
// Telling a picture's format from its first bytes alone: the four formats this program
// takes, and the other well-known picture formats it refuses by name rather than as
// unreadable bytes.
#include <cstdint>
#include <optional>
#include <span>

namespace venlox::engine::media {

enum class SniffedFormat { Png, Jpeg, Gif, WebP, Tiff, Dds, Bmp, Ico, RadianceHdr, Avif, OpenExr, Qoi, Pnm, Farbfeld };

// None when no signature matches.
std::optional<SniffedFormat> sniff_image_format(std::span<const std::uint8_t> bytes);

// PNG, JPEG, GIF or WebP.
bool is_accepted_format(SniffedFormat format);

}  // namespace venlox::engine::media
