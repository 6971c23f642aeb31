#pragma once
// The file extension that names a file of a content type (public objects, cached media
// entries and exported attachments), and the content type a file is served with by its
// extension (the media route, an attachment's public copy, an imported file).
#include <string_view>

namespace venlox::core {

// An exact, case-sensitive match against the known media types; "bin" for any other.
std::string_view extension_for_content_type(std::string_view content_type);

// "image/png" for "png", ...; "application/octet-stream" for anything not in the table.
std::string_view content_type_for_extension(std::string_view extension);

}  // namespace venlox::core
