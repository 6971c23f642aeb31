// Welcomes: a member's commit submission is accepted when it is built on the log's head
// (a second commit for the same epoch loses with 409) and queues the Welcome of every
// device it adds; a device fetches its own waiting Welcomes together with how much of its
// key-package stock is left, acknowledges the ones it handled, and may ask for all of them
// again after losing its group state.
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/core.h>

#include "ds_route_helpers.hpp"
#include "venlox/core/ds/commit_submission.hpp"
#include "venlox/core/ds/key_package_calls.hpp"
#include "venlox/testbed/routes.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;

std::string utc_now_text() {
  const std::time_t now = std::time(nullptr);
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(now));
}

bool is_active_member(const DsWorld& world, const DsConversation& home, const DsCaller& caller) {
  auto device = world.devices.find({caller.user_id, caller.device_id});
  return roster_member(home, caller.user_id) != nullptr && device != world.devices.end() && !device->second.revoked;
}

bool is_callers_welcome(const DsWelcome& welcome, const DsCaller& caller) {
  return welcome.user_id == caller.user_id && welcome.device_id == caller.device_id;
}

DsGeneration& generation_for(DsConversation& home, std::int64_t generation) {
  if (DsGeneration* found = find_generation(home, generation)) return *found;
  home.generations.push_back(DsGeneration{.generation = generation});
  return home.generations.back();
}

Response submit_commit(const DsCaller& caller, const core::CommitSubmission& body, DsWorld& world) {
  if (body.sender_id != caller.user_id) return forbidden("sender_id is not the signing user");
  DsConversation* home = mls_home(world, body.conversation_id);
  if (home == nullptr) return error_response(404, "not_found", "no such conversation");
  if (!is_active_member(world, *home, caller)) return forbidden("not a member of the conversation");
  if (body.generation < current_generation(*home)) return error_response(409, "conflict", "an older generation");
  DsGeneration& generation = generation_for(*home, body.generation);
  const std::int64_t head = generation_head(generation);
  if (body.based_on_epoch != head) return error_response(409, "conflict", "the epoch was already taken");

  const std::int64_t seq = static_cast<std::int64_t>(generation.commits.size()) + 1;
  generation.commits.push_back(core::CommitWire{.generation = body.generation,
                                                .epoch = body.based_on_epoch,
                                                .seq = seq,
                                                .sender_id = body.sender_id,
                                                .commit = body.commit,
                                                .added_user_id = body.added_user_id,
                                                .added_device_ids = body.added_device_ids,
                                                .created_at = utc_now_text()});
  generation.head = head + 1;
  if (body.group_info) {
    generation.group_info =
        core::GroupInfoState{.generation = body.generation, .epoch = head + 1, .group_info = body.group_info};
  }
  for (const auto& delivery : body.welcomes) {
    home->welcomes.push_back(DsWelcome{.id = fmt::format("welcome-{}", world.next_token++),
                                       .user_id = delivery.recipient_id,
                                       .device_id = delivery.recipient_device_id,
                                       .welcome = delivery.welcome});
  }
  return json_response(200, {{"epoch", head + 1}});
}

Response fetch_welcomes(const DsCaller& caller, const core::FetchWelcomesRequest& body, const DsWorld& world) {
  if (body.user_id != caller.user_id || body.device_id != caller.device_id) {
    return forbidden("a device fetches its own welcomes");
  }
  core::FetchWelcomesResponse answer;
  for (const auto& [id, conversation] : world.conversations) {
    for (const auto& welcome : conversation.welcomes) {
      if (welcome.acknowledged || !is_callers_welcome(welcome, caller)) continue;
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

// Only the caller's own welcomes are marked; other ids are passed over.
Response ack_welcomes(const DsCaller& caller, const core::AckWelcomesRequest& body, DsWorld& world) {
  if (body.user_id != caller.user_id) return forbidden("user_id is not the signing user");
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
