// Content types name the extensions of public objects, cache entries and exported files.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "venlox/core/content_types.hpp"

namespace venlox::core {

// The match is on the exact string: upper case, a charset parameter or a leading space all lead to
// "bin", the same fallback that application/pdf and the empty type get. Callers must therefore
// pass a bare lower-case type to get its own extension.
TEST(content_types, ContentTypesNameTheirExtensionsExactly) {
  const std::pair<std::string, std::string> cases[] = {
      {"image/png", "png"},   {"image/jpeg", "jpg"},      {"audio/mp4", "m4a"},   {"audio/x-m4a", "m4a"},
      {"audio/m4a", "m4a"},   {"audio/wav", "wav"},       {"audio/x-wav", "wav"}, {"video/quicktime", "mov"},
      {"audio/webm", "weba"}, {"image/svg+xml", "svg"},   {"audio/flac", "flac"}, {"application/pdf", "bin"},
      {"IMAGE/PNG", "bin"},   {"image/png; charset=x", "bin"}, {" image/png", "bin"}, {"", "bin"},
  };
  for (const auto& [type, extension] : cases) EXPECT_EQ(extension_for_content_type(type), extension) << type;
}

}  // namespace venlox::core
