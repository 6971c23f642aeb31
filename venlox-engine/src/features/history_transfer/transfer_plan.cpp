/*
 * Sorts the conversations of a transfer request into those whose history can be copied now and
 * those that must wait. build_transfer_plan loads this device's conversation map, draft_plan
 * groups the matching conversations by MLS group, plan_from_map catches each group up and reads
 * its local position, and settle_plan compares that position with each join point. The database
 * lock is taken per group, after its catch-up. The remaining functions turn plans and id lists
 * into JSON and count the rows a plan would copy.
 */
#include "venlox/engine/history_transfer/transfer_plan.hpp"

#include <algorithm>
#include <variant>

#include "venlox/api/json.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/ingest_run.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/stores/message_store/copied_rows.hpp"

namespace venlox::engine::history_transfer {

namespace {

using api::field;
using api::UnknownKeys;
using api::WireField;
using api::WireForms;
using api::WireRecord;
using core::CoreError;
using core::CoreResult;

constexpr WireField<Plan> kPlanFields[] = {field<&Plan::eligible>("eligible"), field<&Plan::deferred>("deferred")};
// The plan is this device's own record: a later version may add keys, which this one skips.
constexpr WireRecord<Plan> kPlan{"struct Plan", kPlanFields, WireForms::object_or_array, UnknownKeys::skip};

}  // namespace

const WireRecord<Plan>& wire_record(std::type_identity<Plan>) { return kPlan; }

CoreResult<std::string> encode_plan(const Plan& plan) {
  auto text = api::to_json_text(api::to_wire_json(plan));
  if (!text) return std::unexpected(CoreError::serialization(text.error().text()));
  return std::move(*text);
}

CoreResult<Plan> decode_plan(std::string_view text) {
  auto plan = api::read_wire_text<Plan>(text);
  if (!plan) return std::unexpected(CoreError::serialization(plan.error().text()));
  return std::move(*plan);
}

std::string json_text_list(const std::vector<std::string>& texts) {
  auto text = api::to_json_text(api::to_wire_json(texts));
  // A list of texts always writes; an invalid UTF-8 id is written replaced rather than lost.
  return text ? std::move(*text) : std::string("[]");
}

// Reads the generation first because the group is loaded for that generation. Any load result
// other than an MlsGroup gives nullopt, which settle_plan treats as not reached. The caller holds
// the database lock.
std::optional<GroupPosition> local_group_position(core::db::Connection& db, std::string_view mls_group_id) {
  const std::int64_t generation = mls::load_mls_generation(db, mls_group_id);
  auto loaded = mls::load_mls_group(db, mls_group_id, generation);
  const auto* group = std::get_if<grovekit::MlsGroup>(&loaded);
  if (!group) return std::nullopt;
  return GroupPosition{.generation = generation, .epoch = group->epoch()};
}

// Epochs are compared only within one generation; otherwise the generation alone decides. Local
// generation 2 epoch 0 reaches a join at generation 1 epoch 40, but not the other way round. An
// equal epoch counts as reached.
bool position_reaches(const GroupPosition& local, std::int64_t join_generation, std::uint64_t join_epoch) {
  if (local.generation != join_generation) return local.generation > join_generation;
  return local.epoch >= join_epoch;
}

PlanDraft draft_plan(const Req& req, const ConversationMap& map) {
  PlanDraft draft;
  for (const auto& conversation : req.conversations) {
    const auto entry = map.find(conversation.conversation_id);
    // A conversation absent from the map lands in neither list, so a plan can name fewer
    // conversations than the request.
    if (entry == map.end()) continue;
    // The join position belongs to the requested group, so it can't be measured against a
    // different local group; the conversation is deferred without a catch-up.
    if (entry->second.mls_group_id != conversation.mls_group_id) {
      draft.deferred.push_back(conversation.conversation_id);
      continue;
    }
    draft.groups[conversation.mls_group_id].push_back(conversation);
  }
  return draft;
}

// A group with no check, a failed ingest or no position defers all its conversations. Otherwise
// each is judged alone: at generation 1 epoch 7, a join at epoch 5 is eligible and one at epoch 9
// is deferred.
Plan settle_plan(PlanDraft draft, const std::map<std::string, GroupCheck>& checks) {
  Plan plan{.deferred = std::move(draft.deferred)};
  for (const auto& [group_id, conversations] : draft.groups) {
    const auto check = checks.find(group_id);
    for (const auto& conversation : conversations) {
      const bool eligible = check != checks.end() && check->second.ingested && check->second.position &&
                            position_reaches(*check->second.position, conversation.join_generation,
                                             conversation.join_epoch);
      (eligible ? plan.eligible : plan.deferred).push_back(conversation.conversation_id);
    }
  }
  // Sorting makes both lists independent of request order; duplicates stay.
  std::sort(plan.eligible.begin(), plan.eligible.end());
  std::sort(plan.deferred.begin(), plan.deferred.end());
  return plan;
}

GroupIngest guarded_group_ingest() {
  // The lambda captures nothing and takes its arguments by value, so the coroutine doesn't depend
  // on the function object staying alive.
  return [](std::shared_ptr<core::AppState> state, std::string mls_group_id,
            std::string user_id) -> asio::awaitable<CoreResult<void>> {
    auto ingest_call = ingest_conversation_guarded(std::move(state), std::move(mls_group_id), std::move(user_id),
                                                   IngestContext{});
    co_return co_await std::move(ingest_call);
  };
}

asio::awaitable<CoreResult<Plan>> plan_from_map(std::shared_ptr<core::AppState> state, std::string user_id, Req req,
                                                ConversationMap map, GroupIngest ingest) {
  PlanDraft draft = draft_plan(req, map);
  std::map<std::string, GroupCheck> checks;
  // Groups are caught up one after another, once each, however many conversations share them. The
  // references stay valid across suspensions because draft lives in this coroutine's frame.
  for (const auto& [group_id, conversations] : draft.groups) {
    auto ingest_call = ingest(state, group_id, user_id);
    auto ingested = co_await std::move(ingest_call);
    GroupCheck check{.ingested = ingested.has_value()};
    {
      auto& slot = *state->db();
      // Locked only after the ingest, so the position includes what was just caught up, and
      // released at the end of the block, before the next group's ingest. A missing connection
      // ends the whole plan, while a failed ingest only defers its group.
      auto turn = co_await slot.mutex.lock();
      if (!slot.connection) co_return std::unexpected(CoreError::message("not signed in"));
      check.position = local_group_position(*slot.connection, group_id);
    }
    if (!ingested) {
      core::diag_logf("[history-transfer] catch-up of {} failed; its conversations are deferred: {}", group_id,
                      ingested.error().display());
    }
    checks.emplace(group_id, check);
  }
  co_return settle_plan(std::move(draft), checks);
}

asio::awaitable<CoreResult<Plan>> build_transfer_plan(std::shared_ptr<core::AppState> state, std::string user_id,
                                                      Req req) {
  auto map_call = load_conversation_map(state, user_id);
  auto map = co_await std::move(map_call);
  if (!map) co_return std::unexpected(std::move(map.error()));
  auto plan_call = plan_from_map(std::move(state), std::move(user_id), std::move(req), std::move(*map),
                                 guarded_group_ingest());
  co_return co_await std::move(plan_call);
}

CoreResult<std::int64_t> estimate_transfer_rows(core::db::Connection& db, const Req& req,
                                                const std::vector<std::string>& eligible) {
  // Only the eligible ids are counted; deferred conversations add nothing to the estimate.
  const std::string ids = json_text_list(eligible);
  return message_store::count_copy_rows(db, message_store::CopyScope{ids, req.retention_days});
}

}  // namespace venlox::engine::history_transfer
