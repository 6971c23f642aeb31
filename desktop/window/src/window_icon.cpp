#include "window_icon.hpp"

#include <glib.h>

#include <string>

namespace venlox::window {

// Decodes the base64 text into bytes and feeds them to a loader fixed to PNG, so another image
// format gives null.
GdkPixbuf* decode_window_icon(std::string_view png_base64) {
  if (png_base64.empty()) return nullptr;
  const std::string text(png_base64);
  gsize size = 0;
  guchar* bytes = g_base64_decode(text.c_str(), &size);
  if (bytes == nullptr || size == 0) {
    g_free(bytes);
    return nullptr;
  }
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GdkPixbuf* image = nullptr;
  const bool read = loader != nullptr && gdk_pixbuf_loader_write(loader, bytes, size, nullptr);
  // Closed even after a failed write, since a loader must be closed before its last reference
  // goes.
  const bool closed = loader != nullptr && gdk_pixbuf_loader_close(loader, nullptr);
  if (read && closed) image = gdk_pixbuf_loader_get_pixbuf(loader);
  // The loader owns the image it hands out; this reference keeps it alive past the loader's
  // release and becomes the caller's.
  if (image != nullptr) g_object_ref(image);
  if (loader != nullptr) g_object_unref(loader);
  g_free(bytes);
  return image;
}

}  // namespace venlox::window
