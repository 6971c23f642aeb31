/*
 * Recognises an image format by its leading bytes and says which formats are accepted. More
 * formats are recognised than accepted, so that a caller such as decode_checked_image can tell an
 * unsupported picture from unknown bytes.
 */
#include "venlox/engine/media/image_signature.hpp"

#include <algorithm>
#include <string_view>

namespace venlox::engine::media {

namespace {

// The size test comes first, so short input answers false and is not read past its end. The cast
// matters where char is signed: 0x89 would otherwise compare as -119 against 137.
bool sniff_has(std::span<const std::uint8_t> bytes, std::string_view prefix, std::size_t at = 0) {
  return bytes.size() >= at + prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

}  // namespace

std::optional<SniffedFormat> sniff_image_format(std::span<const std::uint8_t> bytes) {
  using namespace std::string_view_literals;
  // The sv suffix keeps zero bytes inside a signature; as plain C strings the TIFF and ICO ones
  // would be cut short.
  if (sniff_has(bytes, "\x89PNG\r\n\x1A\n"sv)) return SniffedFormat::Png;
  if (sniff_has(bytes, "\xFF\xD8\xFF"sv)) return SniffedFormat::Jpeg;
  if (sniff_has(bytes, "GIF89a"sv) || sniff_has(bytes, "GIF87a"sv)) return SniffedFormat::Gif;
  // RIFF is a container that other formats share, so the type after the 4-byte size decides.
  if (sniff_has(bytes, "RIFF"sv) && sniff_has(bytes, "WEBP"sv, 8)) return SniffedFormat::WebP;
  if (sniff_has(bytes, "MM\x00\x2A"sv) || sniff_has(bytes, "II\x2A\x00"sv)) return SniffedFormat::Tiff;
  if (sniff_has(bytes, "DDS "sv)) return SniffedFormat::Dds;
  if (sniff_has(bytes, "BM"sv)) return SniffedFormat::Bmp;
  if (sniff_has(bytes, "\x00\x00\x01\x00"sv)) return SniffedFormat::Ico;
  if (sniff_has(bytes, "#?RADIANCE"sv)) return SniffedFormat::RadianceHdr;
  if (sniff_has(bytes, "\x00\x00"sv) && sniff_has(bytes, "ftypavif"sv, 4)) return SniffedFormat::Avif;
  if (sniff_has(bytes, "\x76\x2F\x31\x01"sv)) return SniffedFormat::OpenExr;
  if (sniff_has(bytes, "qoif"sv)) return SniffedFormat::Qoi;
  if (bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '7') return SniffedFormat::Pnm;
  if (sniff_has(bytes, "farbfeld"sv)) return SniffedFormat::Farbfeld;
  return std::nullopt;
}

bool is_accepted_format(SniffedFormat format) {
  return format == SniffedFormat::Png || format == SniffedFormat::Jpeg || format == SniffedFormat::Gif ||
         format == SniffedFormat::WebP;
}

}  // namespace venlox::engine::media
