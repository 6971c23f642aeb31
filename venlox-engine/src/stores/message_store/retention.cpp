#include "venlox/engine/stores/message_store/retention.hpp"

#include <string>

#include <fmt/core.h>

#include "venlox/core/db/local_database.hpp"
#include "venlox/core/diag.hpp"

namespace venlox::engine::message_store {

core::CoreResult<std::int64_t> apply_message_retention(core::db::Connection& conn) {
  auto days = core::db::ui_state_get_i64(conn);
  if (!days) return days;
  if (*days <= 0) return 0;
  const std::string modifier = fmt::format("-{} days", *days);
  auto removed = conn.execute(
      "DELETE FROM message WHERE received_at < datetime('now', ?1) AND send_state IS NULL", {std::string_view(modifier)});
  if (!removed) return removed;
  if (auto r = conn.execute("DELETE FROM pending_message_change WHERE recorded_at < datetime('now', ?1)",
                            {std::string_view(modifier)});
      !r)
    return std::unexpected(r.error());
  if (*removed > 0) core::diag_logf("[db] retention ({} days) removed {} message(s) from this device", *days, *removed);
  return removed;
}

}  // namespace venlox::engine::message_store
