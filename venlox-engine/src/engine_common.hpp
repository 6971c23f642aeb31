#pragma once
// Small helpers that sources all over the engine share.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"

namespace venlox::engine {

// The answer of a step that needs the account's session when no one is signed in.
inline core::CoreError not_signed_in() { return core::CoreError::user(core::CoreErrorCode::NotSignedIn); }

// An optional text as a statement parameter: the text, or NULL.
inline core::db::SqlValue optional_value(const std::optional<std::string>& text) {
  return text ? core::db::SqlValue(std::string_view(*text)) : core::db::SqlValue(nullptr);
}

// Column 0 of every row a query answers, as texts in row order.
inline core::CoreResult<std::vector<std::string>> query_texts(core::db::Connection& db, std::string_view sql) {
  auto statement = db.prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::vector<std::string> out;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    auto text = statement->text(0);
    if (!text) return std::unexpected(std::move(text.error()));
    out.push_back(std::move(*text));
  }
}

}  // namespace venlox::engine

namespace venlox::engine::mls {

// A failed group step, told in one sentence.
inline core::CoreError failure(std::string text) { return core::CoreError::message(std::move(text)); }

}  // namespace venlox::engine::mls
