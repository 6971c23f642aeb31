// Welcomes: a member's commit submission is accepted when it is framed for the group and
// epoch it names and built on the log's head (a second commit for the same epoch loses
// with 409), queues the Welcome of every device it adds and is announced in the
// conversation's room as "roster_changed" with the epochs before and after it; a device fetches its own
// waiting Welcomes together with how much of its key-package stock is left, acknowledges
// the ones it handled, and may ask for all of them again after losing its group state.
#include <algorithm>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "commit_framing.hpp"
#include "ds_route_helpers.hpp"
#include "venlox/core/ds/commit_submission.hpp"
#include "venlox/core/ds/key_package_calls.hpp"
#include "venlox/testbed/room_events.hpp"
#include "venlox/testbed/routes.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;

std::string utc_now_text() {
  const std::time_t now = std::time(nullptr);
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(now));
}

bool is_callers_welcome(const DsWelcome& welcome, const DsCaller& caller) {
  return welcome.user_id == caller.user_id && welcome.device_id == caller.device_id;
}

DsGeneration& generation_for(DsConversation& home, std::int64_t generation) {
  if (DsGeneration* found = find_generation(home, generation)) return *found;
  home.generations.push_back(DsGeneration{.generation = generation});
  return home.generations.back();
}

// The head a submission must be built on: the generation's head, or 0 for the first commit
// of the next generation, which it may open only by closing the current one at its head.
std::expected<std::int64_t, Response> head_to_build_on(const DsConversation& home, const core::CommitSubmission& body) {
  const std::int64_t current = current_generation(home);
  if (body.generation < current) return std::unexpected(error_response(409, "conflict", "an older generation"));
  if (body.generation == current) {
    const DsGeneration* generation = find_generation(home, current);
    return generation ? generation_head(*generation) : 0;
  }
  if (body.generation != current + 1) return std::unexpected(error_response(409, "conflict", "not the next generation"));
  const DsGeneration* closing = find_generation(home, current);
  const std::int64_t closing_head = closing ? generation_head(*closing) : 0;
  if (body.closes_epoch != closing_head) {
    return std::unexpected(error_response(
        409, "conflict", fmt::format("generation {} is not closed at its head {}", current, closing_head)));
  }
  return 0;
}

// An external commit comes from the device it adds, which must leave no earlier leaf of its
// own behind in the tree it joins (the GroupInfo published at that epoch).
std::optional<Response> check_external_commit(const DsCaller& caller, const core::CommitSubmission& body,
                                              const CommitFraming& framing, const DsConversation& home) {
  if (body.added_user_id != caller.user_id || body.added_device_ids != caller.device_id) {
    return forbidden("an external commit adds the device that sends it");
  }
  const DsGeneration* generation = find_generation(home, body.generation);
  if (!generation || !generation->group_info || !generation->group_info->group_info ||
      generation->group_info->epoch != body.based_on_epoch) {
    return error_response(409, "conflict", "no GroupInfo is published at that epoch");
  }
  auto earlier = leaves_of_identity(*generation->group_info->group_info, caller.user_id + ":" + caller.device_id);
  if (!earlier) return error_response(409, "conflict", earlier.error());
  for (std::uint32_t leaf : *earlier) {
    if (std::find(framing.removed_leaves.begin(), framing.removed_leaves.end(), leaf) == framing.removed_leaves.end()) {
      return bad_request(fmt::format("the external commit keeps the joiner's earlier leaf {}", leaf));
    }
  }
  return std::nullopt;
}

// Accepted in one step or not at all: a member's commit framed for the group and epoch it
// names, built on the log's head, with a Welcome for registered devices only.
Response submit_commit(const DsCaller& caller, const core::CommitSubmission& body, DsWorld& world) {
  if (body.sender_id != caller.user_id) return forbidden("sender_id is not the signing user");
  auto framing = read_commit_framing(body.commit);
  if (!framing) return bad_request(fmt::format("commit: {}", framing.error()));
  DsConversation* home = mls_home(world, body.conversation_id);
  if (home == nullptr) return error_response(404, "not_found", "no such conversation");
  if (!is_active_member(world, *home, caller.user_id, caller.device_id)) {
    return forbidden("not a member of the conversation");
  }
  for (const auto& delivery : body.welcomes) {
    if (!is_registered_device(world, delivery.recipient_id, delivery.recipient_device_id)) {
      return bad_request(fmt::format("welcome for {}:{}, which is not a registered device", delivery.recipient_id,
                                     delivery.recipient_device_id));
    }
  }
  auto head = head_to_build_on(*home, body);
  if (!head) return std::move(head.error());
  if (body.based_on_epoch != *head) return error_response(409, "conflict", "the epoch was already taken");
  const std::string group_id = mls_group_id_at(*home, body.generation);
  if (std::string_view(reinterpret_cast<const char*>(framing->group_id.data()), framing->group_id.size()) != group_id) {
    return error_response(409, "conflict", "the commit is framed for another group");
  }
  if (static_cast<std::int64_t>(framing->epoch) != body.based_on_epoch) {
    return error_response(409, "conflict", fmt::format("the commit is framed at epoch {}", framing->epoch));
  }
  if (framing->external) {
    if (auto refused = check_external_commit(caller, body, *framing, *home)) return std::move(*refused);
  }

  DsGeneration& generation = generation_for(*home, body.generation);
  const std::int64_t seq = static_cast<std::int64_t>(generation.commits.size()) + 1;
  generation.commits.push_back(core::CommitWire{.generation = body.generation,
                                                .epoch = body.based_on_epoch,
                                                .seq = seq,
                                                .sender_id = body.sender_id,
                                                .commit = body.commit,
                                                .added_user_id = body.added_user_id,
                                                .added_device_ids = body.added_device_ids,
                                                .created_at = utc_now_text()});
  generation.head = *head + 1;
  if (body.group_info) {
    generation.group_info =
        core::GroupInfoState{.generation = body.generation, .epoch = *head + 1, .group_info = body.group_info};
  }
  for (const auto& delivery : body.welcomes) {
    home->welcomes.push_back(DsWelcome{.id = fmt::format("welcome-{}", world.next_token++),
                                       .user_id = delivery.recipient_id,
                                       .device_id = delivery.recipient_device_id,
                                       .welcome = delivery.welcome});
  }
  Response accepted = json_response(200, {{"epoch", *head + 1}});
  // Self-updates and migrations too: whatever moved the group, a member still at the old
  // epoch neither reads nor hears those already at the new one until it takes the commit in.
  accepted.room_events.push_back(roster_changed_event(home->id, static_cast<std::uint64_t>(*head),
                                                      static_cast<std::uint64_t>(*head + 1)));
  return accepted;
}

Response fetch_welcomes(const DsCaller& caller, const core::FetchWelcomesRequest& body, const DsWorld& world) {
  if (body.user_id != caller.user_id || body.device_id != caller.device_id) {
    return forbidden("a device fetches its own welcomes");
  }
  core::FetchWelcomesResponse answer;
  for (const auto& [id, conversation] : world.conversations) {
    for (const auto& welcome : conversation.welcomes) {
      if (welcome.acknowledged || !is_callers_welcome(welcome, caller)) continue;
      // An invitee's welcome is released once they accepted (and are on the roster).
      if (!roster_member(conversation, caller.user_id) && has_pending_invite(world, conversation.id, caller.user_id)) {
        continue;
      }
      answer.welcomes.push_back(
          core::PendingWelcome{.id = welcome.id, .welcome = welcome.welcome, .conversation_id = conversation.id});
    }
  }
  auto stock = world.key_packages.find(key_package_stock_key(caller.user_id, caller.device_id));
  answer.unclaimed_key_packages = 0;
  answer.has_last_resort_key_package = false;
  if (stock != world.key_packages.end()) {
    answer.unclaimed_key_packages =
        static_cast<std::int64_t>(unclaimed_in_suite(stock->second, body.count_key_packages_in_suite));
    answer.has_last_resort_key_package = has_last_resort_in_suite(stock->second, body.count_key_packages_in_suite);
  }
  return record_response(answer);
}

// Only the caller's own welcomes are marked; unknown ids are passed over. A welcome that
// another device was sent is refused, and then nothing is marked.
Response ack_welcomes(const DsCaller& caller, const core::AckWelcomesRequest& body, DsWorld& world) {
  if (body.user_id != caller.user_id) return forbidden("user_id is not the signing user");
  for (const auto& [id, conversation] : world.conversations) {
    for (const auto& welcome : conversation.welcomes) {
      const bool named = std::find(body.welcome_ids.begin(), body.welcome_ids.end(), welcome.id) != body.welcome_ids.end();
      if (named && !is_callers_welcome(welcome, caller)) {
        return forbidden(fmt::format("welcome {} is not addressed to this device", welcome.id));
      }
    }
  }
  for (auto& [id, conversation] : world.conversations) {
    for (auto& welcome : conversation.welcomes) {
      if (!is_callers_welcome(welcome, caller)) continue;
      if (std::find(body.welcome_ids.begin(), body.welcome_ids.end(), welcome.id) != body.welcome_ids.end()) {
        welcome.acknowledged = true;
      }
    }
  }
  return no_content();
}

// Every welcome of the calling device is delivered again from its next fetch on.
Response reset_welcomes(const DsCaller& caller, const core::WelcomeResetRequest& body, DsWorld& world) {
  if (body.user_id != caller.user_id) return forbidden("user_id is not the signing user");
  if (body.device_id && *body.device_id != caller.device_id) return forbidden("device_id is not the signing device");
  std::int64_t reset = 0;
  for (auto& [id, conversation] : world.conversations) {
    for (auto& welcome : conversation.welcomes) {
      if (!is_callers_welcome(welcome, caller) || !welcome.acknowledged) continue;
      welcome.acknowledged = false;
      ++reset;
    }
  }
  return json_response(200, {{"reset", reset}});
}

}  // namespace

void register_welcome_routes(RouteTable& routes) {
  routes.add("POST", std::string(core::kCommitsPath), signed_route(submit_commit));
  routes.add("POST", std::string(core::kFetchWelcomesPath), signed_route(fetch_welcomes));
  routes.add("POST", std::string(core::kAckWelcomesPath), signed_route(ack_welcomes));
  routes.add("POST", std::string(core::kWelcomeResetPath), signed_route(reset_welcomes));
}

}  // namespace venlox::testbed
