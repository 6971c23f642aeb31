#pragma once
// The window's icon as the page sends it: a served PNG's bytes in base64.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string_view>

namespace venlox::window {

// The decoded image (owned by the caller), or null for text that is not base64 of an image.
GdkPixbuf* decode_window_icon(std::string_view png_base64);

}  // namespace venlox::window
