/*
 * Picks a file extension for a media type from a fixed table, with "bin" for whatever is not
 * listed.
 */
#include "venlox/core/content_types.hpp"

#include <utility>

namespace venlox::core {

std::string_view extension_for_content_type(std::string_view content_type) {
  static constexpr std::pair<std::string_view, std::string_view> kExtensions[] = {
      {"image/png", "png"},   {"image/jpeg", "jpg"},       {"image/gif", "gif"},        {"image/webp", "webp"},
      {"image/avif", "avif"}, {"image/svg+xml", "svg"},    {"video/mp4", "mp4"},        {"video/webm", "webm"},
      {"video/quicktime", "mov"}, {"audio/mpeg", "mp3"},   {"audio/mp4", "m4a"},        {"audio/x-m4a", "m4a"},
      {"audio/m4a", "m4a"},   {"audio/webm", "weba"},      {"audio/ogg", "ogg"},        {"audio/wav", "wav"},
      {"audio/x-wav", "wav"}, {"audio/flac", "flac"},
  };
  // The comparison is exact, case and parameters included: "audio/ogg" gives "ogg", but
  // "audio/OGG" and "audio/ogg; codecs=opus" both fall through to "bin".
  for (const auto& [type, extension] : kExtensions) {
    if (type == content_type) return extension;
  }
  return "bin";
}

}  // namespace venlox::core
