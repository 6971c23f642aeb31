#include "venlox/engine/mls/replay_neighbours.hpp"

#include <fmt/core.h>

#include "venlox/core/diag.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/lifecycle_markers.hpp"

namespace venlox::engine::mls::replay_neighbours {

namespace {

core::CoreError not_available(std::string_view step) {
  return core::CoreError::message(fmt::format("{}: not available in this build yet", step));
}

void log_not_available(std::string_view step, std::string_view conversation_id) {
  core::diag_logf("[mls] process_pending_commits: {} for {}: not available in this build yet", step, conversation_id);
}

}  // namespace

asio::awaitable<core::CoreResult<void>> external_join(std::shared_ptr<core::AppState>, std::string, std::string,
                                                      CatchUpMarker) {
  co_return std::unexpected(not_available("external_join_group"));
}

asio::awaitable<core::CoreResult<void>> reconcile(std::shared_ptr<core::AppState>, std::string, std::string) {
  co_return std::unexpected(not_available("reconcile_with_retry"));
}

asio::awaitable<void> ensure_group_info_published(std::shared_ptr<core::AppState>, std::string conversation_id,
                                                  std::optional<core::GroupPosition>) {
  log_not_available("ensure_group_info_published", conversation_id);
  co_return;
}

asio::awaitable<void> key_upkeep(std::shared_ptr<core::AppState>, std::string conversation_id) {
  log_not_available("maybe_rewrap_pin_key and file_key_upkeep", conversation_id);
  co_return;
}

asio::awaitable<void> rederive_voice_key(std::shared_ptr<core::AppState>, std::string conversation_id) {
  log_not_available("rederive_voice_key", conversation_id);
  co_return;
}

asio::awaitable<core::CoreResult<void>> advance_generation(std::shared_ptr<core::AppState>, std::string,
                                                           std::int64_t, std::int64_t) {
  co_return std::unexpected(not_available("advance_generation"));
}

void record_rebuild_pending(core::db::Connection& db, std::string_view conversation_id, std::int64_t generation,
                            std::uint64_t epoch) {
  const std::string group_id = mls_group_id(conversation_id, generation);
  std::vector<std::uint8_t> value(8);
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(epoch >> (8 * i));
  auto done = db.execute("INSERT OR IGNORE INTO mls_kv (scope, key, value) VALUES (?1, ?2, ?3)",
                         {kRebuildPendingMarker, core::db::Blob{crypto::as_bytes(group_id)}, core::db::Blob{value}});
  if (!done) core::diag_logf("[mls] could not record dropping {}: {}", conversation_id, done.error().display());
}

bool probe_due(const std::optional<core::ConfirmedHead>&, core::GroupPosition, std::chrono::steady_clock::time_point) {
  return false;
}

}  // namespace venlox::engine::mls::replay_neighbours
