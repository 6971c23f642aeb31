/*
 * Passes a message's stored preview and text to link_preview_from_stored and returns its result
 * unchanged.
 */
#include "venlox/core/db/message_row.hpp"

namespace venlox::core::db {

std::optional<LinkPreview> link_preview_for_message(std::string_view stored, std::string_view message_text) {
  return link_preview_from_stored(stored, message_text);
}

}  // namespace venlox::core::db
