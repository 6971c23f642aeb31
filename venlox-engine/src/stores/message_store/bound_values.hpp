#pragma once
// How the message store binds what its records leave optional.
#include <optional>
#include <string_view>

#include "venlox/core/db/sqlite.hpp"

namespace venlox::engine::message_store {

// The text, or NULL when there is none.
inline core::db::SqlValue text_or_null(const std::optional<std::string_view>& text) {
  if (!text) return nullptr;
  return *text;
}

}  // namespace venlox::engine::message_store
