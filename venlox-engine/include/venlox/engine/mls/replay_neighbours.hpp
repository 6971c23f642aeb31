#pragma once
// The steps of other MLS passes that the commit-log replay's follow-up runs: joining by
// external commit, the group reconcile that evicts unproven leaves, GroupInfo publication,
// moving to a new generation, the rebuild marker and the probe schedule. (The features that
// follow the group, its keys among them, hear of the replay through the group-change hooks.) Each is called through here so that the replay names the
// one place it depends on them.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/ds_state.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/mls_slots.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/mls/catch_up_marker.hpp"

namespace venlox::engine::mls::replay_neighbours {

namespace asio = boost::asio;

// Joins the conversation's group by external commit (the caller holds the group lock);
// `marker` tells whether the caller runs inside the MLS catch-up pass.
asio::awaitable<core::CoreResult<void>> external_join(std::shared_ptr<core::AppState> state,
                                                      std::string conversation_id, std::string user_id,
                                                      CatchUpMarker marker);
// The reconcile (with its retries) that removes leaves it cannot certify.
asio::awaitable<core::CoreResult<void>> reconcile(std::shared_ptr<core::AppState> state, std::string conversation_id,
                                                  std::string user_id);
// Republishes the GroupInfo when the published one is behind the local group; logs only.
asio::awaitable<void> ensure_group_info_published(std::shared_ptr<core::AppState> state,
                                                  std::string conversation_id,
                                                  std::optional<core::GroupPosition> published_head);
// Records the new generation and forgets the old generation's group.
asio::awaitable<void> advance_generation(std::shared_ptr<core::AppState> state, std::string conversation_id,
                                         std::int64_t previous, std::int64_t next);
// Keeps the epoch the device dropped its group at, unless one is kept; logs a failure.
void record_rebuild_pending(core::db::Connection& db, std::string_view conversation_id, std::int64_t generation,
                            std::uint64_t epoch);
// Whether the commit-log probe is due for (generation, epoch) given the last one.
bool probe_due(const std::optional<core::ConfirmedHead>& entry, core::GroupPosition position,
               std::chrono::steady_clock::time_point now);

}  // namespace venlox::engine::mls::replay_neighbours
