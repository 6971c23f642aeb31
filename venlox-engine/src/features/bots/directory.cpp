/*
 * Reads the bots of a group from the service and shapes them into the summaries, host views and
 * details that are written out as JSON. read_group_bots is the one service read of bots here:
 * list_group_bots converts its result directly, while find_bot_in_my_groups repeats it group by
 * group and get_bot builds a detail from the hit. The wire tables fix the JSON keys, and the
 * wire_record overloads tie each table to its type. catch_up_and_reconcile_group stands apart: it
 * brings this device's copy of a group up to date before reconciling its members.
 */
#include "venlox/engine/bots/directory.hpp"

#include <algorithm>
#include <utility>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/core/ds/mls_state_calls.hpp"
#include "venlox/engine/groups/groups.hpp"
#include "venlox/engine/ingest_run.hpp"

namespace venlox::engine::bots {

namespace {
namespace asio = boost::asio;

// Only the presence of revoked_at counts; its value is not compared with the clock. Host counts
// and host views both use this test, so they agree.
bool is_active(const core::BotHostWire& host) { return !host.revoked_at.has_value(); }
}  // namespace

// group_id comes from the caller, who knows which group was read. A missing preferred_name falls
// back to the username, but one that is present and empty is kept. Revoked hosts are left out of
// host_count: three hosts, one with revoked_at set, give 2.
BotSummary bot_summary_from_wire(std::string_view group_id, const core::BotWire& bot) {
  return BotSummary{.user_id = bot.user_id,
                    .group_id = std::string(group_id),
                    .display_name = bot.preferred_name.value_or(bot.username),
                    .username = bot.username,
                    .created_by = bot.created_by.value_or(std::string()),
                    .created_at = bot.created_at,
                    .host_count = static_cast<std::uint32_t>(std::ranges::count_if(bot.hosts, is_active))};
}

std::vector<BotSummary> bot_summaries_from_wires(std::string_view group_id, std::span<const core::BotWire> bots) {
  std::vector<BotSummary> out;
  out.reserve(bots.size());
  for (const core::BotWire& bot : bots) out.push_back(bot_summary_from_wire(group_id, bot));
  return out;
}

// Keeps the service's order and drops revoked hosts. A host without a name is shown as "host", the
// same fallback that add_bot_host uses.
std::vector<BotHostView> active_host_views(std::span<const core::BotHostWire> hosts) {
  std::vector<BotHostView> out;
  for (const core::BotHostWire& host : hosts) {
    if (!is_active(host)) continue;
    out.push_back(BotHostView{.device_id = host.device_id,
                              .name = host.device_name.value_or("host"),
                              .platform = host.platform,
                              .last_seen_at = host.last_seen,
                              .created_at = host.created_at});
  }
  return out;
}

// Takes the list by value so that the match can be moved out instead of copied; callers that no
// longer need their list should move it in. If an id occurred twice, the first would win.
std::optional<core::BotWire> take_bot_by_user_id(std::vector<core::BotWire> bots, std::string_view user_id) {
  auto found = std::ranges::find(bots, user_id, &core::BotWire::user_id);
  if (found == bots.end()) return std::nullopt;
  return std::move(*found);
}

namespace {

constexpr api::WireField<BotSummary> kBotSummaryFields[] = {
    api::field<&BotSummary::user_id>("userId"),       api::field<&BotSummary::group_id>("groupId"),
    api::field<&BotSummary::display_name>("displayName"), api::field<&BotSummary::username>("username"),
    api::field<&BotSummary::created_by>("createdBy"), api::field<&BotSummary::created_at>("createdAt"),
    api::field<&BotSummary::host_count>("hostCount")};
constexpr api::WireRecord<BotSummary> kBotSummary{"struct BotSummary", kBotSummaryFields};

constexpr api::WireField<BotHostView> kBotHostViewFields[] = {
    api::field<&BotHostView::device_id>("deviceId"), api::field<&BotHostView::name>("name"),
    api::field<&BotHostView::platform>("platform"), api::field<&BotHostView::last_seen_at>("lastSeenAt"),
    api::field<&BotHostView::created_at>("createdAt")};
constexpr api::WireRecord<BotHostView> kBotHostView{"struct BotHostView", kBotHostViewFields};

// The summary's keys first, then the hosts and the cap.
constexpr api::WireField<BotDetail> kBotDetailFields[] = {api::flatten<&BotDetail::summary>(),
                                                          api::field<&BotDetail::hosts>("hosts"),
                                                          api::field<&BotDetail::group_bot_cap>("groupBotCap")};
// Flattening puts the summary's keys on the same level as hosts and groupBotCap, not under a
// "summary" key. A new key in either table must therefore not repeat one in the other.
constexpr api::WireRecord<BotDetail> kBotDetail{"struct BotDetail", kBotDetailFields};

}  // namespace

// These overloads differ only in their tag type, which selects the table at compile time. A new
// wire type needs its own overload as well as its table.
const api::WireRecord<BotSummary>& wire_record(std::type_identity<BotSummary>) { return kBotSummary; }
const api::WireRecord<BotHostView>& wire_record(std::type_identity<BotHostView>) { return kBotHostView; }
const api::WireRecord<BotDetail>& wire_record(std::type_identity<BotDetail>) { return kBotDetail; }

api::ordered_json bot_summary_json(const BotSummary& summary) { return api::to_wire_json(summary); }
api::ordered_json bot_summaries_json(const std::vector<BotSummary>& summaries) { return api::to_wire_json(summaries); }
api::ordered_json bot_host_view_json(const BotHostView& host) { return api::to_wire_json(host); }
api::ordered_json bot_detail_json(const BotDetail& detail) { return api::to_wire_json(detail); }

// Asks on behalf of the active user and fails before any request is sent if there is none. The
// answer carries the group's bot limit besides the bots, which find_bot_in_my_groups passes on as
// the cap.
asio::awaitable<core::CoreResult<core::ListBotsResponse>> read_group_bots(std::shared_ptr<core::AppState> state,
                                                                         std::string group_id) {
  auto user_call = core::active_user_for_signing(state);
  auto user_id = co_await std::move(user_call);
  if (!user_id) co_return std::unexpected(std::move(user_id.error()));
  const core::ListBotsRequest request{.group_id = std::move(group_id), .user_id = std::move(*user_id)};
  auto read_call = core::ds_read_record<core::ListBotsResponse>(state, std::string(core::kReadBotsPath),
                                                                core::RequestClass::Read, api::to_wire_json(request));
  co_return co_await std::move(read_call);
}

asio::awaitable<core::CoreResult<BotLookup>> find_bot_in_my_groups(std::shared_ptr<core::AppState> state,
                                                                   std::string bot_user_id) {
  auto user_call = core::active_user_for_signing(state);
  auto user_id = co_await std::move(user_call);
  if (!user_id) co_return std::unexpected(std::move(user_id.error()));
  auto groups_call = groups::list_user_groups(state, std::move(*user_id));
  auto my_groups = co_await std::move(groups_call);
  if (!my_groups) co_return std::unexpected(std::move(my_groups.error()));
  // One after the other, stopping at the first list that holds the bot: the directory's order
  // decides how many reads a lookup costs.
  for (const core::GroupWire& group : *my_groups) {
    auto read_call = read_group_bots(state, group.id);
    auto listed = co_await std::move(read_call);
    // A list the service does not give the caller is no list of theirs.
    if (!listed) continue;
    const std::uint32_t cap = listed->limit;
    // The list was read for this round alone, so its bots can be moved away. The cap belongs to
    // the group in which the bot was found.
    auto bot = take_bot_by_user_id(std::move(listed->bots), bot_user_id);
    if (bot) co_return BotLookup{.group_id = group.id, .bot = std::move(*bot), .group_bot_cap = cap};
  }
  // This is the answer whenever no list that could be read held the bot: the user has no groups,
  // the bot is in none of them, or the read of its group was skipped above.
  co_return std::unexpected(core::CoreError::user_detail(core::CoreErrorCode::BotGone, std::string(kBotNotInMyGroups)));
}

asio::awaitable<core::CoreResult<mls::ReconcileOutcome>> catch_up_and_reconcile_group(
    std::shared_ptr<core::AppState> state, std::string group_id, std::string user_id) {
  // The reconcile works from this device's copy of the group: one that has not taken the
  // commits since would stage its removal on a stale epoch.
  auto catch_up_call = ingest_conversation_guarded(state, group_id, user_id, IngestContext{});
  // A failed catch-up is logged and does not stop the reconcile, whose own result is the one
  // returned. group_id is still needed for this log line, so it is moved only afterwards.
  if (auto caught_up = co_await std::move(catch_up_call); !caught_up) {
    core::diag_logf("[bots] catch-up of {} before reconcile: {}", group_id, caught_up.error().display());
  }
  auto reconcile_call = mls::reconcile_with_retry(state, std::move(group_id), std::move(user_id));
  co_return co_await std::move(reconcile_call);
}

// Shows the bot as a member of the first group that lists it; the summary's group and the cap both
// come from that group.
asio::awaitable<core::CoreResult<BotDetail>> get_bot(std::shared_ptr<core::AppState> state, std::string bot_user_id) {
  auto find_call = find_bot_in_my_groups(state, std::move(bot_user_id));
  auto found = co_await std::move(find_call);
  if (!found) co_return std::unexpected(std::move(found.error()));
  co_return BotDetail{.summary = bot_summary_from_wire(found->group_id, found->bot),
                      .hosts = active_host_views(found->bot.hosts),
                      .group_bot_cap = found->group_bot_cap};
}

asio::awaitable<core::CoreResult<std::vector<BotSummary>>> list_group_bots(std::shared_ptr<core::AppState> state,
                                                                           std::string group_id) {
  // group_id is copied into the call because the summaries need it after the answer arrives.
  auto read_call = read_group_bots(state, group_id);
  auto listed = co_await std::move(read_call);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return bot_summaries_from_wires(group_id, listed->bots);
}

}  // namespace venlox::engine::bots
