/*
 * Handles requests to join a group: filing one, reading them back, and approving or rejecting
 * them. Reads go through the directory's group answer, and both verdicts go through one review
 * call that differs only in its path. Approval is split in two: the command returns once the
 * service has recorded it, while a spawned task does the slower MLS reconcile and then sends the
 * notices. That task's failures can reach only the log, since its caller has already been
 * answered.
 */
#include "venlox/engine/invites/join_requests.hpp"

#include <fmt/format.h>

#include "venlox/api/rfc3339.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/directory_group.hpp"
#include "venlox/core/ds/invite_calls.hpp"
#include "venlox/engine/realtime/send_data.hpp"
#include "venlox/engine/mls/reconcile.hpp"
#include "venlox/engine/realtime/realtime_event.hpp"
#include "venlox/engine/realtime/room_publish.hpp"
#include "invite_support.hpp"

namespace venlox::engine::invites {

namespace {

namespace asio = boost::asio;

// The steady clock keeps the logged durations right even when the system time is changed in
// between.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// Shared by approve and reject; the path alone decides the verdict. path is a view kept in the
// coroutine frame, so it has to outlive the call, as the constants passed here do.
asio::awaitable<core::CoreResult<core::ReviewedJoinRequest>> review(std::shared_ptr<core::AppState> state,
                                                                    std::string_view path, std::string request_id,
                                                                    std::string approver_id) {
  const core::ReviewJoinRequest request{.request_id = std::move(request_id),
                                        .approver_id = std::move(approver_id),
                                        .reviewed_at = api::now_rfc3339()};
  auto review_call =
      core::ds_tagged_call(std::move(state), path, api::to_wire_json(request), core::read_reviewed_join_request);
  co_return co_await std::move(review_call);
}

// Both readers below use this and apply their own access rules to the answer; a successful result
// does not yet mean the caller may see the requests.
asio::awaitable<core::CoreResult<core::DirectoryGroupResponse>> read_requests(std::shared_ptr<core::AppState> state,
                                                                              std::string group_id,
                                                                              std::string requester_id) {
  auto read_call = core::read_directory_group(std::move(state), std::move(group_id), std::move(requester_id), false);
  co_return co_await std::move(read_call);
}

}  // namespace

asio::awaitable<core::CoreResult<void>> request_group_access(std::shared_ptr<core::AppState> state,
                                                             std::string group_id, std::string requester_id) {
  auto id = fresh_ulid();
  if (!id) co_return std::unexpected(std::move(id.error()));
  // group_id is copied because the event sent at the end still needs it.
  const core::NewJoinRequest request{.id = std::move(*id), .group_id = group_id, .requester_id = std::move(requester_id)};
  auto create_call = core::ds_tagged_call(state, core::kJoinRequestCreatePath, api::to_wire_json(request),
                                          core::read_join_request_created);
  auto answer = co_await std::move(create_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The three refusals arrive inside a successful answer, so they have to be tested by status.
  // Anything else counts as created and leads to the event. Only the missing group carries an
  // error code, GroupGone; the other two are plain messages.
  if (answer->status == "no_such_group") {
    co_return std::unexpected(core::CoreError::user_detail(core::CoreErrorCode::GroupGone, "group not found"));
  }
  if (answer->status == "already_member") {
    co_return std::unexpected(core::CoreError::message("you are already a member of this group"));
  }
  if (answer->status == "already_pending") {
    co_return std::unexpected(core::CoreError::message("you already have a pending request for this group"));
  }
  auto changed = realtime::RealtimeEvent{.type = "join_requests_changed", .values = {group_id}};
  // Sent to the group, not to the requester, so that those who can review learn of the new
  // request.
  realtime::spawn_send_data_task(state, group_id, realtime::realtime_event_json(changed));
  co_return core::CoreResult<void>{};
}

// Does not look at authorized, unlike the group listing: someone asking to join is usually not a
// member yet, and still gets their own request if the answer lists it. No match is a success
// holding an empty optional.
asio::awaitable<core::CoreResult<std::optional<JoinRequest>>> get_my_join_request(
    std::shared_ptr<core::AppState> state, std::string group_id, std::string requester_id) {
  // requester_id is copied here, not moved, since the loop compares against it.
  auto read_call = read_requests(std::move(state), std::move(group_id), requester_id);
  auto answer = co_await std::move(read_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  for (auto& request : answer->join_requests) {
    // Moving out of the list is fine because the function returns at once and the rest of the
    // answer is dropped.
    if (request.requester_id == requester_id) co_return std::optional<JoinRequest>(std::move(request));
  }
  co_return std::optional<JoinRequest>{};
}

asio::awaitable<core::CoreResult<std::vector<JoinRequest>>> get_group_join_requests(
    std::shared_ptr<core::AppState> state, std::string group_id, std::string requester_id) {
  auto read_call = read_requests(std::move(state), std::move(group_id), std::move(requester_id));
  auto answer = co_await std::move(read_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!answer->authorized) co_return std::unexpected(core::CoreError::user(core::CoreErrorCode::NotGroupMember));
  // role is optional, and comparing it with a filled optional makes a missing role unequal, so it
  // is refused like any role other than "admin". Members get this message, while outsiders were
  // already turned away above.
  if (answer->role != std::optional<std::string>("admin")) {
    co_return std::unexpected(core::CoreError::message("only group admins can view join requests"));
  }
  co_return std::move(answer->join_requests);
}

asio::awaitable<core::CoreResult<void>> approve_join_request(std::shared_ptr<core::AppState> state,
                                                             std::string request_id, std::string approver_id) {
  // Handed on to the spawned task, so both log lines count from the same start and show how much
  // time the background part added.
  const auto started = std::chrono::steady_clock::now();
  auto review_call = review(state, core::kJoinRequestApprovePath, std::move(request_id), approver_id);
  auto answer = co_await std::move(review_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  core::diag_logf("[groups] approve_join_request for {}: approved in {}ms", answer->group_id, elapsed_ms(started));
  // The lambda is not a coroutine itself: it calls one that takes its arguments by value. The
  // values live in that coroutine's frame, so the task does not depend on the lambda's captures
  // after the call. Holding state by shared_ptr keeps it alive until the task ends. A missing
  // requester becomes an empty string, which the task tests for.
  state->spawn([state, group_id = answer->group_id, approver_id = std::move(approver_id),
                requester_id = answer->requester_id.value_or(std::string()), started]() {
    return approve_join_request_task(state, group_id, approver_id, requester_id, started);
  });
  co_return core::CoreResult<void>{};
}

asio::awaitable<void> approve_join_request_task(std::shared_ptr<core::AppState> state, std::string group_id,
                                                std::string approver_id, std::string requester_id,
                                                std::chrono::steady_clock::time_point started) {
  // Done before either notice, so the requester and the group hear of the approval only after the
  // approver has tried to update the group. A failure is logged and the notices still go out, as
  // the approval already stands at the service.
  auto reconcile_call = mls::reconcile_with_retry(state, group_id, approver_id);
  if (auto reconciled = co_await std::move(reconcile_call); !reconciled) {
    core::diag_logf("[mls] approve_join_request: reconcile for group {}: {}", group_id,
                    reconciled.error().display());
  }
  core::diag_logf("[groups] approve_join_request for {}: added to the tree by {}ms", group_id, elapsed_ms(started));
  // An answer without the requester names no inbox; "inbox-" alone would reach nobody.
  if (requester_id.empty()) {
    core::diag_logf("[inbox] approve_join_request for {}: the approval names no requester; no inbox notice",
                    group_id);
  } else {
    // Starts from the same event the group gets, and the added "kind" tells the requester's device
    // that this is its own approval.
    nlohmann::ordered_json inbox_notice = realtime::membership_changed_event(group_id);
    inbox_notice["kind"] = "approval";
    realtime::spawn_realtime_publish(state, "inbox-" + requester_id, std::move(inbox_notice));
  }
  // Awaited so that a failure can be logged here, while the inbox notice above is spawned and its
  // result is not seen by this task. The requester is told separately through the inbox, so a
  // failure here does not undo that notice.
  auto publish_call = realtime::publish_room_event(state, group_id, realtime::membership_changed_event(group_id),
                                                   "publish_membership_changed");
  if (auto published = co_await std::move(publish_call); !published) {
    core::diag_logf("[realtime] approve_join_request: notify group {}: {}", group_id, published.error().display());
  }
}

// Only success or failure of the review matters; the returned record is not used. No event is sent
// and no upkeep runs, because the members stay the same, so the requester learns of it when they
// next read their request.
asio::awaitable<core::CoreResult<void>> reject_join_request(std::shared_ptr<core::AppState> state,
                                                            std::string request_id, std::string approver_id) {
  auto review_call = review(std::move(state), core::kJoinRequestRejectPath, std::move(request_id),
                            std::move(approver_id));
  auto answer = co_await std::move(review_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return core::CoreResult<void>{};
}

}  // namespace venlox::engine::invites
