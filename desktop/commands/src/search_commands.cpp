/*
 * Checks search arguments, runs message searches and rebuilds the search index. The two reason
 * functions describe what is wrong with a sort or cursor and return an empty string when it is
 * fine. The search command then reads the same JSON leniently, leaving a field unset when it is
 * absent or null. Both paths get the offset from one helper, so they agree on which numbers fit.
 */
#include "venlox/commands/search_commands.hpp"

#include <limits>

#include <fmt/core.h>

#include "venlox/core/state.hpp"
#include "venlox/engine/search/search_execution.hpp"

namespace venlox::commands {

namespace {

// The order of the tests matters: is_number() is also true for floats, so floats must be caught
// first. Thus 1.5 gives "floating point `1.5`" and 7 gives "integer `7`". A string is dumped with
// its JSON quotes and escapes.
std::string json_kind(const ordered_json& value) {
  if (value.is_string()) return fmt::format("string {}", value.dump());
  if (value.is_number_float()) return fmt::format("floating point `{}`", value.dump());
  if (value.is_number()) return fmt::format("integer `{}`", value.dump());
  if (value.is_boolean()) return fmt::format("boolean `{}`", value.dump());
  if (value.is_array()) return "sequence";
  if (value.is_object()) return "map";
  return "null";
}

// An offset that fits a signed 64-bit integer; none otherwise.
std::optional<std::int64_t> offset_of(const ordered_json& cursor) {
  if (!cursor.is_object()) return std::nullopt;
  const auto found = cursor.find("offset");
  if (found == cursor.end()) return std::nullopt;
  // is_number_integer() is true for unsigned values too, and the parser stores non-negative
  // integers as unsigned, so the two cases are split. An offset of -5 is taken here and 20 by the
  // next branch; 9223372036854775808 is one above the signed maximum and gives nullopt rather than
  // wrapping.
  if (found->is_number_integer() && !found->is_number_unsigned()) return found->get<std::int64_t>();
  if (found->is_number_unsigned() && found->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max())
    return static_cast<std::int64_t>(found->get<std::uint64_t>());
  return std::nullopt;
}

}  // namespace

std::string read_search_sort_reason(const api::JsonValue& value) {
  const ordered_json sort = value.to_ordered_json();
  if (!sort.is_string())
    return fmt::format("invalid type: {}, expected `recent` or `relevant`", json_kind(sort));
  // The engine's own lookup decides which names exist, so a new sort has to be added there, and
  // the texts here that list the names have to follow.
  if (engine::search::search_sort_of(sort.get<std::string>())) return {};
  return fmt::format("unknown variant `{}`, expected `recent` or `relevant`", sort.get<std::string>());
}

std::string read_search_cursor_reason(const api::JsonValue& value) {
  const ordered_json cursor = value.to_ordered_json();
  if (!cursor.is_object()) return fmt::format("invalid type: {}, expected struct SearchCursor", json_kind(cursor));
  const auto found = cursor.find("offset");
  if (found == cursor.end()) return "missing field `offset`";
  const auto offset = offset_of(cursor);
  // Reached for a wrong type as well as for a number that does not fit. An offset of 1.5 gives
  // "invalid type: floating point `1.5`, expected i64".
  if (!offset) return fmt::format("invalid type: {}, expected i64", json_kind(*found));
  if (*offset > engine::search::kMaxSearchOffset)
    return fmt::format("invalid value: integer `{}`, expected an offset of at most {}", *offset,
                       engine::search::kMaxSearchOffset);
  return {};
}

namespace search {

namespace asio = boost::asio;
namespace engine_search = engine::search;

asio::awaitable<Reply> search_messages(args::search_messages context) {
  engine_search::SearchRequest request{.query = context.query(),
                                       .conversation_id = context.conversationId(),
                                       .group_id = context.groupId(),
                                       .sort = std::nullopt,
                                       .limit = context.limit(),
                                       .offset = std::nullopt};
  // An absent or null sort leaves the field at nullopt, so the choice falls to the engine.
  if (const ordered_json* sort = context.sort(); sort && sort->is_string())
    request.sort = engine_search::search_sort_of(sort->get<std::string>());
  // A JSON null cursor is safe to pass on: it is not an object, so offset_of returns nullopt.
  if (const ordered_json* cursor = context.cursor(); cursor) request.offset = offset_of(*cursor);
  auto search_call = engine_search::search_messages(context.managed<core::AppState>(), std::move(request));
  auto page = co_await std::move(search_call);
  if (!page) co_return failure(page.error());
  co_return engine_search::search_page_json(*page);
}

asio::awaitable<Reply> rebuild_search_index(args::rebuild_search_index context) {
  auto rebuild_call = engine_search::rebuild_search_index(context.managed<core::AppState>());
  auto rebuilt = co_await std::move(rebuild_call);
  if (!rebuilt) co_return failure(rebuilt.error());
  co_return ordered_json(nullptr);
}

}  // namespace search

}  // namespace venlox::commands
