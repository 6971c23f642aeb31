#pragma once
// Small helpers that sources all over the engine share.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"

namespace venlox::engine {

// The answer of a step that needs the account's session when no one is signed in.
inline core::CoreError not_signed_in() { return core::CoreError::user(core::CoreErrorCode::NotSignedIn); }

// An optional text as a statement parameter: the text, or NULL.
inline core::db::SqlValue optional_value(const std::optional<std::string>& text) {
  return text ? core::db::SqlValue(std::string_view(*text)) : core::db::SqlValue(nullptr);
}

}  // namespace venlox::engine

namespace venlox::engine::mls {

// A failed group step, told in one sentence.
inline core::CoreError failure(std::string text) { return core::CoreError::message(std::move(text)); }

}  // namespace venlox::engine::mls
