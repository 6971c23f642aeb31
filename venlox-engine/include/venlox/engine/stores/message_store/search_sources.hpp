#pragma once
// What the search reads of the message table. The search plans its own statements (the
// full-text expression, its filters, the page and its ranking); the message rows they read
// come in through the sources here, each naming the table as `m`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"

namespace venlox::engine::message_store {

// The rows a search reads: through the full-text index (`message_fts`, its keys in
// `message_search_key` as `k`) when it matches words, else the message table alone.
std::string_view search_rows_source(bool through_index);
// A page taken in the index alone (the statement's first three values: the expression, the
// limit and the offset) and only its rows joined to their messages; its keys are `page.key`.
// What follows it is the statement's WHERE condition.
std::string_view indexed_page_source();

// The first and last rowid of the message table (0 when it is empty), each one step down
// its b-tree.
struct RowidSpan {
  std::int64_t lo = 0;
  std::int64_t hi = 0;
};
core::CoreResult<RowidSpan> message_rowid_span(core::db::Connection& db);

// The earliest time of a message with content that is not deleted, one index probe per
// conversation; none when there is none.
core::CoreResult<std::optional<std::string>> earliest_searchable_sent_at(core::db::Connection& db);

}  // namespace venlox::engine::message_store
