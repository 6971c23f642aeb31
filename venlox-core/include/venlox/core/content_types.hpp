#pragma once
// The file extension that names a file of a content type: public objects, cached media
// entries and exported attachments.
#include <string_view>

namespace venlox::core {

// An exact, case-sensitive match against the known media types; "bin" for any other.
std::string_view extension_for_content_type(std::string_view content_type);

}  // namespace venlox::core
