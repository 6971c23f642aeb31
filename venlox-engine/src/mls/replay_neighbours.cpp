#include "venlox/engine/mls/replay_neighbours.hpp"

#include <fmt/core.h>

#include "venlox/engine/mls/commit_log_probe.hpp"
#include "venlox/engine/mls/epoch_follow_ups.hpp"
#include "venlox/engine/mls/group_info_publication.hpp"
#include "venlox/engine/mls/voice_keys.hpp"

namespace venlox::engine::mls::replay_neighbours {

namespace {

core::CoreError not_available(std::string_view step) {
  return core::CoreError::message(fmt::format("{}: not available in this build yet", step));
}

}  // namespace

asio::awaitable<core::CoreResult<void>> external_join(std::shared_ptr<core::AppState>, std::string, std::string,
                                                      CatchUpMarker) {
  co_return std::unexpected(not_available("external_join_group"));
}

asio::awaitable<core::CoreResult<void>> reconcile(std::shared_ptr<core::AppState>, std::string, std::string) {
  co_return std::unexpected(not_available("reconcile_with_retry"));
}

asio::awaitable<void> ensure_group_info_published(std::shared_ptr<core::AppState> state, std::string conversation_id,
                                                  std::optional<core::GroupPosition> published_head) {
  auto publish_call = mls::ensure_group_info_published(state, std::move(conversation_id), published_head);
  co_await std::move(publish_call);
}

asio::awaitable<void> key_upkeep(std::shared_ptr<core::AppState> state, std::string conversation_id) {
  auto pin_call = maybe_rewrap_pin_key(state, conversation_id);
  co_await std::move(pin_call);
  auto file_call = file_key_upkeep(state, std::move(conversation_id));
  co_await std::move(file_call);
}

asio::awaitable<void> rederive_voice_key(std::shared_ptr<core::AppState> state, std::string conversation_id) {
  auto voice_call = mls::rederive_voice_key(state, std::move(conversation_id));
  co_await std::move(voice_call);
}

asio::awaitable<core::CoreResult<void>> advance_generation(std::shared_ptr<core::AppState>, std::string,
                                                           std::int64_t, std::int64_t) {
  co_return std::unexpected(not_available("advance_generation"));
}

void record_rebuild_pending(core::db::Connection& db, std::string_view conversation_id, std::int64_t generation,
                            std::uint64_t epoch) {
  mls::record_rebuild_pending(db, conversation_id, generation, epoch);
}

bool probe_due(const std::optional<core::ConfirmedHead>& entry, core::GroupPosition position,
               std::chrono::steady_clock::time_point now) {
  return mls::probe_due(entry, position, now);
}

}  // namespace venlox::engine::mls::replay_neighbours
