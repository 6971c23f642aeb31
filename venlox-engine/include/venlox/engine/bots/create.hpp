#pragma once
// An admin creating a bot from a new-bot pairing code: the request and its App are checked
// again against what the review page showed, the service creates the bot account with its
// first host device, this device approves the App with the chosen grants, and the bot's
// device is brought into the group's MLS group once its host has published key packages.
// That wait is bounded; a bot whose host is late joins later by itself (the sweep before this
// device's next send in the group reconciles it in).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/api/json.hpp"
#include "venlox/app_manifest/manifest.hpp"
#include "venlox/core/ds/bot_pairing_records.hpp"
#include "venlox/core/ds/mls_state_calls.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/bots/directory.hpp"

namespace venlox::engine::bots {

struct CreateBotInput {
  std::string groupId;
  std::string code;
  std::string displayName;
  std::string appHash;
  std::string manifestHash;
  app_manifest::AdminGrants grants;
};

const api::WireRecord<CreateBotInput>& wire_record(std::type_identity<CreateBotInput>);
// The input from an already parsed value, or the reader's message.
std::expected<CreateBotInput, std::string> read_create_bot_input(const api::JsonValue& value);

// The service's answer to the creation by status and body: 409 is a request no longer open,
// another status outside 2xx "create bot (<status> <reason>): <body>", "limit_reached" the
// cap; "ok" gives the new bot and its device.
struct CreatedBot {
  std::string bot_user_id;
  std::string device_id;
};
core::CoreResult<CreatedBot> created_bot_from_answer(std::uint16_t status, std::string_view body);

// What the wait for the bot's key packages runs on; tests drive it with their own clock.
struct JoinSteps {
  using Clock = std::chrono::steady_clock;
  std::function<boost::asio::awaitable<core::CoreResult<std::vector<core::DevicePair>>>()> read_pairs;
  std::function<boost::asio::awaitable<core::CoreResult<mls::ReconcileOutcome>>()> reconcile;
  std::function<Clock::time_point()> now;
  std::function<boost::asio::awaitable<void>(Clock::duration)> pause;
  std::function<void(std::string)> log;
};
inline constexpr std::chrono::seconds kJoinDeadline{120};
inline constexpr std::chrono::milliseconds kJoinFirstPause{500};
inline constexpr std::chrono::seconds kJoinLongestPause{8};

// "[user:device, ...]": who the reconcile added.
std::string added_members_text(const mls::ReconcileOutcome& outcome);

// Reads until the service lists key packages of exactly this device of the bot, pausing
// 0.5 s, 1 s, 2 s, 4 s and then 8 s between reads, and gives up rather than take a pause that
// ends at or after the deadline; then reconciles. Every outcome is a log line.
boost::asio::awaitable<void> wait_and_join(JoinSteps steps, std::string group_id, std::string bot_user_id,
                                           std::string bot_device_id);
// The same on the device's own service, clock and timers.
boost::asio::awaitable<void> join_new_bot(std::shared_ptr<core::AppState> state, std::string group_id,
                                          std::string user_id, std::string bot_user_id, std::string bot_device_id);

boost::asio::awaitable<core::CoreResult<BotSummary>> create_bot(std::shared_ptr<core::AppState> state,
                                                                CreateBotInput input);

}  // namespace venlox::engine::bots
