#include "venlox/engine/mls/catch_up_all.hpp"

#include <atomic>

#include <fmt/core.h>

#include "venlox/core/diag.hpp"
#include "venlox/engine/mls/directory_conversations.hpp"
#include "venlox/engine/mls/group_sweep.hpp"
#include "venlox/engine/mls/self_update.hpp"
#include "venlox/engine/mls/suite_migration.hpp"

namespace venlox::engine::mls {

namespace {

namespace asio = boost::asio;

struct Entry {
  std::string conversation_id;
  std::string kind;
};

// Moves and rotations, one conversation after the other, each kind up to its limit.
asio::awaitable<void> migrate_and_rotate(std::shared_ptr<core::AppState> state, const std::string& user_id,
                                         const std::vector<Entry>& entries, CatchUpAllCounts& counts) {
  for (const auto& entry : entries) {
    if (counts.migrated < kMigrationsPerPass) {
      auto migrate_call = migrate_to_current_suite(state, entry.conversation_id, user_id);
      auto moved = co_await std::move(migrate_call);
      if (!moved) {
        core::diag_logf("[mls-sweep] suite migration for {}: {}", entry.conversation_id, moved.error().display());
      } else if (*moved) {
        ++counts.migrated;
      }
    }
    if (counts.self_updated < kSelfUpdatesPerPass) {
      auto rotate_call = self_update_if_due(state, entry.conversation_id, user_id);
      auto rotated = co_await std::move(rotate_call);
      if (!rotated) {
        core::diag_logf("[mls-sweep] self-update for {}: {}", entry.conversation_id, rotated.error().display());
      } else if (*rotated) {
        ++counts.self_updated;
        core::diag_logf("[mls-sweep] {}: rotated own leaf", entry.conversation_id);
      }
    }
  }
}

}  // namespace

std::string catch_up_all_summary(const std::string& user_id, const CatchUpAllCounts& counts) {
  return fmt::format("{} {}: {} conversation(s) checked, {} reconciled, {} self-updated, {} migrated", kSweepTag,
                     user_id, counts.checked, counts.reconciled, counts.self_updated, counts.migrated);
}

asio::awaitable<core::CoreResult<CatchUpAllCounts>> catch_up_all_mls_groups(std::shared_ptr<core::AppState> state,
                                                                           std::string user_id) {
  auto list_call = list_user_conversations(state, user_id);
  auto directory = co_await std::move(list_call);
  if (!directory) co_return std::unexpected(std::move(directory.error()));
  core::diag_logf("{} {}: {} group(s), {} dm(s)", kSweepTag, user_id, directory->group_ids.size(),
                  directory->dm_ids.size());

  std::vector<Entry> entries;
  std::vector<SweepItem> items;
  auto reconciled = std::make_shared<std::atomic<std::uint64_t>>(0);
  for (const auto& ref : conversation_refs(*directory)) {
    entries.push_back(Entry{std::string(ref.conversation_id), std::string(ref.kind)});
    items.push_back(SweepItem{.conversation_id = std::string(ref.conversation_id),
                              .kind = std::string(ref.kind),
                              .user_id = user_id,
                              .tag = std::string(kSweepTag),
                              .state = state,
                              .reconciled_count = reconciled,
                              .backstop = false});
  }
  CatchUpAllCounts counts;
  counts.checked = entries.size();
  auto sweep_call = sweep_all_conversations(std::move(items), kSweepConcurrency);
  co_await std::move(sweep_call);
  counts.reconciled = reconciled->load();

  auto phase_call = migrate_and_rotate(state, user_id, entries, counts);
  co_await std::move(phase_call);
  core::diag_log(catch_up_all_summary(user_id, counts));
  co_return counts;
}

}  // namespace venlox::engine::mls
