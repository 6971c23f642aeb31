#pragma once
// A group's bots as its administrators see them. The delivery service keeps the bot
// directory (each group's bots, their host devices and the group's bot cap); this device
// keeps nothing of it and reads it afresh for every call. Who may see a group's bots is the
// service's decision: a bot counts as found only in a group whose bot list the service gives
// the caller. After any change to a group's bots, `catch_up_and_reconcile_group` brings the
// group's MLS membership in line with the roster, so a deleted bot's or revoked host's
// leaves go.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/api/json.hpp"
#include "venlox/core/ds/wire_records.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/mls/reconcile.hpp"

namespace venlox::engine::bots {

// One bot as the group's bot list shows it.
struct BotSummary {
  std::string user_id;
  std::string group_id;      // the group the summary was made for
  std::string display_name;  // the preferred name when there is one (even empty), else the username
  std::string username;
  std::string created_by;  // empty when the directory does not say
  std::string created_at;
  std::uint32_t host_count = 0;  // hosts not revoked
  friend bool operator==(const BotSummary&, const BotSummary&) = default;
};

// One host that still runs the bot.
struct BotHostView {
  std::string device_id;
  std::string name;  // "host" when the device has none
  std::optional<std::string> platform;
  std::optional<std::string> last_seen_at;
  std::string created_at;
  friend bool operator==(const BotHostView&, const BotHostView&) = default;
};

// The bot page: the summary, the active hosts in the service's order, the group's bot cap.
struct BotDetail {
  BotSummary summary;
  std::vector<BotHostView> hosts;
  std::uint32_t group_bot_cap = 0;
  friend bool operator==(const BotDetail&, const BotDetail&) = default;
};

BotSummary bot_summary_from_wire(std::string_view group_id, const core::BotWire& bot);
std::vector<BotSummary> bot_summaries_from_wires(std::string_view group_id, std::span<const core::BotWire> bots);
std::vector<BotHostView> active_host_views(std::span<const core::BotHostWire> hosts);
// The first bot whose user id equals `user_id` byte for byte; the rest of the list is dropped.
std::optional<core::BotWire> take_bot_by_user_id(std::vector<core::BotWire> bots, std::string_view user_id);

// The interface's records: compact objects, camelCase keys in declared order, every key
// written (an absent value as null).
api::ordered_json bot_summary_json(const BotSummary& summary);
api::ordered_json bot_summaries_json(const std::vector<BotSummary>& summaries);
api::ordered_json bot_host_view_json(const BotHostView& host);
api::ordered_json bot_detail_json(const BotDetail& detail);

// Where a bot was found: its group, its record and that group's bot cap.
struct BotLookup {
  std::string group_id;
  core::BotWire bot;
  std::uint32_t group_bot_cap = 0;
};

inline constexpr std::string_view kBotNotInMyGroups = "no bot with that id in a group you administer";

// POST /v1/read/bots for the group on behalf of the signed-in user (a read: the transport may
// send it again).
boost::asio::awaitable<core::CoreResult<core::ListBotsResponse>> read_group_bots(std::shared_ptr<core::AppState> state,
                                                                                 std::string group_id);

// The bot among the signed-in user's groups, in the directory's order: each group's list is
// read one after the other, and a group whose read fails is skipped. bot_gone ("no bot with
// that id in a group you administer") when no list holds it.
boost::asio::awaitable<core::CoreResult<BotLookup>> find_bot_in_my_groups(std::shared_ptr<core::AppState> state,
                                                                          std::string bot_user_id);

// One guarded ingest pass of the group (a failure is only logged), then the reconcile; the
// reconcile's result.
boost::asio::awaitable<core::CoreResult<mls::ReconcileOutcome>> catch_up_and_reconcile_group(
    std::shared_ptr<core::AppState> state, std::string group_id, std::string user_id);

// The bot with its active hosts and its group's cap, found by the lookup.
boost::asio::awaitable<core::CoreResult<BotDetail>> get_bot(std::shared_ptr<core::AppState> state,
                                                            std::string bot_user_id);
// The group's bots in the service's order; the service decides who may read them.
boost::asio::awaitable<core::CoreResult<std::vector<BotSummary>>> list_group_bots(std::shared_ptr<core::AppState> state,
                                                                                  std::string group_id);

}  // namespace venlox::engine::bots
