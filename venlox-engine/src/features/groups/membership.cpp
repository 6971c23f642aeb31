/*
 * Reads and changes who belongs to a group and in which role. Each change posted to the service
 * follows one course: check the requester against the directory, post the change, and only once it
 * is accepted update local MLS state or tell the other members. Failures in that last stage are
 * logged and the call still succeeds, because the service has already taken the change. Leaving
 * also closes this device's own copy of the group: the epochs from the current one on are marked
 * as left, and then the group is forgotten.
 */
#include "venlox/engine/groups/membership.hpp"

#include <fmt/core.h>

#include "venlox/core/diag.hpp"
#include "venlox/core/ds/directory_group.hpp"
#include "venlox/core/ds/group_calls.hpp"
#include "venlox/core/ds/typed_call.hpp"
#include "venlox/engine/ingest_run.hpp"
#include "venlox/engine/groups/authz.hpp"
#include "venlox/engine/groups/change_notice.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/lifecycle_markers.hpp"
#include "venlox/engine/realtime/send_data.hpp"
#include "venlox/engine/mls/reconcile.hpp"
#include "venlox/engine/realtime/realtime_event.hpp"
#include "venlox/engine/realtime/room_publish.hpp"

namespace venlox::engine::groups {

namespace asio = boost::asio;

namespace {

// The start belongs to the interval and the end does not. An interval from 3 to 7 covers 3 and 6
// but not 7; without an end, it covers every epoch from 3 up.
bool covers(const mls::LeftTreeInterval& interval, std::uint64_t epoch) {
  return interval.start <= epoch && (!interval.end || epoch < *interval.end);
}

// Adds an open interval from the group's current epoch unless one already covers it.
void mark_left_at_current_epoch(core::db::Connection& db, const std::string& group_id) {
  const std::int64_t generation = mls::load_mls_generation(db, group_id);
  mls::LoadOutcome outcome = mls::load_mls_group(db, group_id, generation);
  const auto* group = std::get_if<grovekit::MlsGroup>(&outcome);
  // Without a loaded group there is no epoch to mark, so the stored intervals stay as they are.
  if (!group) return;
  const std::uint64_t epoch = group->epoch();
  auto intervals = mls::read_left_tree(db, group_id, generation);
  // Makes a repeated call harmless: once epoch 5 has been marked with an open interval, a second
  // call at epoch 5 or at 9 finds it covered and writes nothing.
  for (const auto& interval : intervals) {
    if (covers(interval, epoch)) return;
  }
  // With 2 to 4 stored and the group at epoch 6, the list becomes 2 to 4 and 6 onward.
  intervals.push_back(mls::LeftTreeInterval{.start = epoch, .end = std::nullopt});
  mls::write_left_tree(db, group_id, generation, std::move(intervals));
}

// Names the group only; neither the member nor the new role is part of the event.
nlohmann::ordered_json member_role_changed_event(const std::string& group_id) {
  return realtime::realtime_event_json(realtime::RealtimeEvent{.type = "member_role_changed", .values = {group_id}});
}

nlohmann::ordered_json member_left_event(const std::string& group_id) {
  nlohmann::ordered_json event = realtime::membership_changed_event(group_id);
  event["kind"] = "leave";
  return event;
}

}  // namespace

// ordered_json keeps the order of insertion, so the order of these assignments is the order of the
// keys. Note that display_name is filled from preferred_name.
nlohmann::ordered_json group_member_json(const core::GroupMemberWire& member) {
  nlohmann::ordered_json out;
  out["user_id"] = member.user_id;
  out["username"] = api::text_or_null(member.username);
  out["display_name"] = api::text_or_null(member.preferred_name);
  out["avatar_url"] = api::text_or_null(member.avatar_url);
  out["role"] = member.role;
  out["joined_at"] = member.joined_at;
  out["is_bot"] = member.is_bot;
  return out;
}

asio::awaitable<core::CoreResult<std::vector<core::GroupMemberWire>>> get_group_members(
    std::shared_ptr<core::AppState> state, std::string group_id, std::string requester_id) {
  auto read_call = core::read_directory_group(std::move(state), std::move(group_id), std::move(requester_id), false);
  auto record = co_await std::move(read_call);
  if (!record) co_return std::unexpected(std::move(record.error()));
  // The read can succeed and still carry a refusal, so authorized has to be checked before the
  // members are handed out.
  if (!record->authorized) co_return std::unexpected(core::CoreError::user(core::CoreErrorCode::NotGroupMember));
  co_return std::move(record->members);
}

// Checks the role word, then the requester, then the target. A bad word thus costs no call to the
// service, and a requester who is not an admin is turned away before learning whether the target
// is a member.
asio::awaitable<core::CoreResult<void>> set_member_role(std::shared_ptr<core::AppState> state, std::string group_id,
                                                        std::string user_id, std::string role,
                                                        std::string requester_id) {
  // The match is exact, so "Admin" is rejected as well.
  if (role != "admin" && role != "member") {
    co_return std::unexpected(core::CoreError::message("invalid role: must be 'admin' or 'member'"));
  }
  auto check_call = require_group_admin(state, group_id, requester_id, "change member roles");
  if (auto allowed = co_await std::move(check_call); !allowed) co_return std::unexpected(std::move(allowed.error()));
  auto read_call = core::read_directory_group(state, group_id, requester_id, false);
  auto record = co_await std::move(read_call);
  if (!record) co_return std::unexpected(std::move(record.error()));
  // Only the target's presence matters here. The present role is not compared, so giving a member
  // the role they already have is still posted.
  if (!find_member_role(*record, user_id)) {
    co_return std::unexpected(core::CoreError::user(core::CoreErrorCode::TargetNotGroupMember));
  }
  const core::SetMemberRoleRequest request{
      .group_id = group_id, .user_id = std::move(user_id), .role = std::move(role), .requester_id = requester_id};
  auto post_call = core::ds_post_only(state, std::string(core::kMembersRolePath), core::RequestClass::Write,
                                      api::to_wire_json(request));
  if (auto posted = co_await std::move(post_call); !posted) co_return std::unexpected(std::move(posted.error()));

  auto publish_call =
      realtime::publish_room_event(state, group_id, member_role_changed_event(group_id), "publish_member_role_changed");
  if (auto published = co_await std::move(publish_call); !published) {
    core::diag_logf("[role] publish MemberRoleChanged: {}", published.error().display());
  }
  co_return core::CoreResult<void>{};
}

asio::awaitable<core::CoreResult<void>> remove_member_from_group(std::shared_ptr<core::AppState> state,
                                                                 std::string group_id, std::string user_id,
                                                                 std::string requester_id) {
  // The role itself is fetched instead of demanding an admin at once, because a plain member is
  // allowed through when removing themselves.
  auto role_call = fetch_group_role(state, group_id, requester_id);
  auto lookup = co_await std::move(role_call);
  if (!lookup) co_return std::unexpected(std::move(lookup.error()));
  auto role = require_group_member(*lookup);
  if (!role) co_return std::unexpected(std::move(role.error()));
  // For a plain member u1, removing u1 passes and removing u2 is refused; an admin passes in both
  // cases.
  if (requester_id != user_id && *role != GroupRole::admin) {
    co_return std::unexpected(group_admin_only("remove other members"));
  }
  const core::RemoveMemberRequest request{.group_id = group_id, .user_id = user_id, .requester_id = requester_id};
  auto post_call = core::ds_post_only(state, std::string(core::kMembersRemovePath), core::RequestClass::Write,
                                      api::to_wire_json(request));
  if (auto posted = co_await std::move(post_call); !posted) co_return std::unexpected(std::move(posted.error()));

  // Catching up comes before the reconcile, so that the reconcile can start from a group that has
  // taken in what was waiting. If it fails, the reconcile is still tried, and the notice goes out
  // whatever became of the two.
  auto ingest_call = ingest_conversation_guarded(state, group_id, requester_id, IngestContext{});
  if (auto caught_up = co_await std::move(ingest_call); !caught_up) {
    core::diag_logf("[mls] remove_member_from_group: catch_up_mls_group for {}: {}", group_id,
                    caught_up.error().display());
  }
  auto reconcile_call = mls::reconcile_with_retry(state, group_id, requester_id);
  if (auto reconciled = co_await std::move(reconcile_call); !reconciled) {
    core::diag_logf("[mls] remove_member_from_group: reconcile for group {}: {}", group_id,
                    reconciled.error().display());
  }
  auto notice_call = notify_group_changed(state, group_id, "remove_member_from_group");
  co_await std::move(notice_call);
  co_return core::CoreResult<void>{};
}

asio::awaitable<core::CoreResult<void>> leave_group(std::shared_ptr<core::AppState> state, std::string group_id,
                                                    std::string user_id) {
  auto role_call = fetch_group_role(state, group_id, user_id);
  auto lookup = co_await std::move(role_call);
  if (!lookup) co_return std::unexpected(std::move(lookup.error()));
  if (auto role = require_group_member(*lookup); !role) co_return std::unexpected(std::move(role.error()));
  const core::LeaveGroupRequest request{.group_id = group_id, .user_id = user_id};
  auto post_call = core::ds_post_only(state, std::string(core::kGroupsLeavePath), core::RequestClass::Write,
                                      api::to_wire_json(request));
  if (auto posted = co_await std::move(post_call); !posted) co_return std::unexpected(std::move(posted.error()));

  // Forgetting waits for the service to accept. The other way round, a refused post would leave a
  // member whose device had already dropped the group.
  auto forget_call = leave_local_group(state, group_id);
  if (auto forgotten = co_await std::move(forget_call); !forgotten) {
    core::diag_logf("[mls] leave_group: forget local group {}: {}", group_id, forgotten.error().display());
  }
  // Spawned and not awaited, so the caller may have the answer before the event is out. It is sent
  // even if forgetting the local group failed.
  realtime::spawn_send_data_task(state, group_id, member_left_event(group_id));
  co_return core::CoreResult<void>{};
}

// The marking must come before the forgetting, since it reads the epoch from the very group that
// is about to go.
asio::awaitable<core::CoreResult<void>> leave_local_group(std::shared_ptr<core::AppState> state, std::string group_id) {
  core::DatabaseSlot& slot = *state->db();
  {
    auto db_turn = co_await slot.mutex.lock();
    // A closed database is passed over here, but the next block turns it into NotSignedIn, so
    // forget_group is not reached without a connection.
    if (slot.connection) mark_left_at_current_epoch(*slot.connection, group_id);
  }
  std::int64_t generation = 0;
  {
    // The connection is checked again because it may have closed between the two turns. This turn
    // also ends with its block, so the database mutex is not held here while forget_group is
    // awaited.
    auto db_turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::unexpected(core::CoreError::user(core::CoreErrorCode::NotSignedIn));
    generation = mls::load_mls_generation(*slot.connection, group_id);
  }
  auto forget_call = mls::forget_group(*state, group_id, generation);
  co_return co_await std::move(forget_call);
}

}  // namespace venlox::engine::groups
