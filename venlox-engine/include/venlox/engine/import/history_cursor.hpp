#pragma once
// What a channel-history replay keeps between its calls, in the account's key-value table:
// the cursor (time and id of the last handled message) and the report of the files that
// could not be attached. A stored text that does not read is treated as absent, so a damaged
// record restarts the replay rather than stopping it; the derived message ids keep a restart
// from posting anything twice.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/import/import_rules.hpp"

namespace venlox::engine::import {

// The report lists this many files; later ones are only counted.
inline constexpr std::size_t kMissingReportListed = 2000;

struct HistoryCursor {
  std::uint64_t timestamp_ms = 0;
  std::string id;
  friend bool operator==(const HistoryCursor&, const HistoryCursor&) = default;
};

// "<source>:<group id>:<group channel id>"
std::string history_replay_key(std::string_view source, std::string_view group_id, std::string_view channel_id);
std::string history_cursor_key(std::string_view replay_key);   // "import_history_cursor:" + key
std::string history_missing_key(std::string_view replay_key);  // "import_history_missing:" + key

// "<time>:<id>" (only the first colon separates; a "+" before the digits is allowed). None
// without a colon, or with a time that is not unsigned decimal digits within 64 bits.
std::optional<HistoryCursor> parse_history_cursor(std::string_view text);
std::string history_cursor_text(std::int64_t timestamp_ms, std::string_view id);

// One message of the replay's order: time ascending, then id bytewise.
struct HistoryOrderKey {
  std::int64_t timestamp_ms = 0;
  std::string_view id;
};
// How many of the ordered messages sort before the cursor or equal it; 0 without one. A
// message timed before 1970 sorts before every cursor, as it sorts before every later time.
std::size_t history_cursor_position(std::span<const HistoryOrderKey> ordered, const std::optional<HistoryCursor>& cursor);

// The stored report: {"listed": [...], "unlisted": n} (other keys ignored) or [listed,
// unlisted]; anything else, a listed entry that does not read included, is an empty report.
MissingReport parse_missing_report(std::string_view text);
// {"listed","unlisted"}
core::CoreResult<std::string> missing_report_text(const MissingReport& report);
// Listed while fewer than 2,000 are; counted in "unlisted" after that.
void add_missing_file(MissingReport& report, MissingFile file);

// The kv reads and the write, each under the account database's lock; not_signed_in without an
// open database.
boost::asio::awaitable<core::CoreResult<std::optional<HistoryCursor>>> read_history_cursor(
    std::shared_ptr<core::AppState> state, std::string replay_key);
boost::asio::awaitable<core::CoreResult<MissingReport>> read_missing_report(std::shared_ptr<core::AppState> state,
                                                                            std::string replay_key);
// The cursor, then the report, in one transaction: both or neither.
boost::asio::awaitable<core::CoreResult<void>> write_history_progress(std::shared_ptr<core::AppState> state,
                                                                      std::string replay_key, std::string cursor_text,
                                                                      MissingReport report);

}  // namespace venlox::engine::import
