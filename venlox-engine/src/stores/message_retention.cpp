#include "venlox/engine/stores/message_retention.hpp"

#include <algorithm>
#include <array>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "venlox/core/db/local_database.hpp"
#include "venlox/engine/stores/message_store/retention.hpp"

namespace venlox::engine {

namespace {

constexpr std::array<std::int64_t, 4> kRetentionChoices = {0, 30, 90, 365};

core::CoreError database_not_open() { return core::CoreError::message("local database not open"); }

}  // namespace

core::CoreResult<void> set_message_retention_days(core::db::Connection& db, std::int64_t days) {
  if (std::find(kRetentionChoices.begin(), kRetentionChoices.end(), days) == kRetentionChoices.end()) {
    return std::unexpected(core::CoreError::message(
        fmt::format("invalid message_retention_days {}: must be one of [{}]", days, fmt::join(kRetentionChoices, ", "))));
  }
  const std::string value = std::to_string(days);
  auto stored = db.execute(
      "INSERT INTO ui_state (key, value, updated_at) VALUES (?1, ?2, datetime('now')) ON CONFLICT(key) DO UPDATE SET "
      "value = ?2, updated_at = datetime('now')",
      {std::string_view("message_retention_days"), std::string_view(value)});
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (auto applied = message_store::apply_message_retention(db); !applied) return std::unexpected(std::move(applied.error()));
  if (auto vacuumed = db.exec("PRAGMA incremental_vacuum"); !vacuumed) return vacuumed;
  return core::db::truncate_log_unless_read(db);
}

boost::asio::awaitable<core::CoreResult<void>> set_message_retention(std::shared_ptr<core::AppState> state,
                                                                     std::int64_t days) {
  auto& slot = *state->db();
  auto guard = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(database_not_open());
  co_return set_message_retention_days(*slot.connection, days);
}

boost::asio::awaitable<core::CoreResult<std::int64_t>> get_message_retention(std::shared_ptr<core::AppState> state) {
  auto& slot = *state->db();
  auto guard = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(database_not_open());
  co_return core::db::ui_state_get_i64(*slot.connection);
}

}  // namespace venlox::engine
