/*
 * Passes group changes and a few service calls on to callbacks that are installed once per
 * session, so the code that asks for them need not know who provides them. One immutable table,
 * reached through the session's slot, holds both the hooks and the services. An announcement walks
 * the hooks in table order and awaits each interested one before the next, while a service wrapper
 * looks up its callable and awaits the result. Before installation an announcement is logged and
 * dropped, but a service call returns an error.
 */
#include "venlox/engine/mls/group_changes.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "venlox/core/diag.hpp"
#include "venlox/core/session_slots.hpp"

namespace venlox::engine::mls {

namespace {

namespace asio = boost::asio;

// The services as installed; empty ones before the session was set up.
GroupServices services_of(core::AppState& state) {
  // The services are copied out, so the result does not depend on the table pointer, which is
  // released on return.
  std::shared_ptr<const GroupChangeTable> table = group_change_hooks(state)->table();
  return table ? table->services : GroupServices{};
}

core::CoreError not_set_up(std::string_view what) {
  return core::CoreError::message(fmt::format("{}: the group-change services are not set up for this session", what));
}

// A hook with an empty kinds list is told of nothing.
bool told_of(const GroupChangeHook& hook, GroupChangeKind kind) {
  return std::ranges::find(hook.kinds, kind) != hook.kinds.end();
}

}  // namespace

std::string_view group_change_name(GroupChangeKind kind) {
  switch (kind) {
    case GroupChangeKind::created: return "created";
    case GroupChangeKind::joined: return "joined";
    case GroupChangeKind::roster_read: return "roster_read";
    case GroupChangeKind::epoch_advanced: return "epoch_advanced";
    case GroupChangeKind::caught_up: return "caught_up";
    case GroupChangeKind::members_changed: return "members_changed";
  }
  return "unknown";
}

// Uses the same test and order as announce_group_change, so the names come out in the order the
// hooks would run.
std::vector<std::string> hook_names_for(const GroupChangeTable& table, GroupChangeKind kind) {
  std::vector<std::string> names;
  for (const auto& hook : table.hooks) {
    if (told_of(hook, kind)) names.push_back(hook.name);
  }
  return names;
}

bool GroupChangeHooks::install(GroupChangeTable table) {
  std::lock_guard lock(mutex_);
  // The first table wins: a second install returns false and its table is discarded.
  if (table_) return false;
  table_ = std::make_shared<const GroupChangeTable>(std::move(table));
  return true;
}

// The lock covers only the copying of the pointer. The table is const, so the caller can go on
// reading it after the lock is released.
std::shared_ptr<const GroupChangeTable> GroupChangeHooks::table() const {
  std::lock_guard lock(mutex_);
  return table_;
}

std::shared_ptr<GroupChangeHooks> group_change_hooks(core::AppState& state) {
  return core::session_slots_of<GroupChangeHooks>(state);
}

asio::awaitable<void> announce_group_change(std::shared_ptr<core::AppState> state, GroupChange change) {
  std::shared_ptr<const GroupChangeTable> table = group_change_hooks(*state)->table();
  if (!table) {
    core::diag_logf("[mls] {} of {}: the group-change hooks are not set up for this session; no feature is told",
                    group_change_name(change.kind), change.conversation_id);
    co_return;
  }
  // The local table pointer keeps each hook alive across the suspensions. An exception from one
  // hook ends the loop, and the later hooks are not told.
  for (const GroupChangeHook& hook : table->hooks) {
    if (!told_of(hook, change.kind)) continue;
    // State and change are passed without a move because the next hook needs them too.
    auto telling = hook.action(state, change);
    co_await std::move(telling);
  }
}

asio::awaitable<core::CoreResult<std::shared_ptr<MergeEnvelopes>>> fetch_merge_envelopes(
    std::shared_ptr<core::AppState> state, std::string mls_key) {
  // This copy stays in the coroutine frame until the awaited call ends, which keeps alive whatever
  // the callable has captured. The other two wrappers depend on the same thing.
  GroupServices services = services_of(*state);
  if (!services.fetch_merge_envelopes) co_return std::unexpected(not_set_up("pre-merge envelope read"));
  auto fetching = services.fetch_merge_envelopes(std::move(state), std::move(mls_key));
  co_return co_await std::move(fetching);
}

asio::awaitable<core::CoreResult<void>> ingest_conversation(std::shared_ptr<core::AppState> state,
                                                            std::string conversation_id, std::string user_id,
                                                            IngestContext context) {
  GroupServices services = services_of(*state);
  if (!services.ingest_conversation) co_return std::unexpected(not_set_up("conversation ingest"));
  auto ingesting =
      services.ingest_conversation(std::move(state), std::move(conversation_id), std::move(user_id), std::move(context));
  co_return co_await std::move(ingesting);
}

asio::awaitable<core::CoreResult<crypto::Bytes>> own_account_key(std::shared_ptr<core::AppState> state,
                                                                 std::string user_id) {
  GroupServices services = services_of(*state);
  if (!services.own_account_key) co_return std::unexpected(not_set_up("own account key"));
  auto reading = services.own_account_key(std::move(state), std::move(user_id));
  co_return co_await std::move(reading);
}

}  // namespace venlox::engine::mls
