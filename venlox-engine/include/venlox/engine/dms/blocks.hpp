#pragma once
// Blocking users and reporting abuse. The delivery service keeps the blocks and the
// reports and applies them (a blocked user's DMs and invites are refused there); the device
// keeps no copy, writes nothing locally and announces nothing. A report carries only who
// reported whom, the reason and, when given, the conversation and message concerned.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/server/directory.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::dms {

enum class ReportReason { Spam, Harassment, Illegal, Other };

// "spam", "harassment", "illegal", "other", compared exactly; none for any other text.
std::optional<ReportReason> report_reason_from_text(std::string_view text);
std::string_view report_reason_text(ReportReason reason);

// {"user_id","username","blocked_at"}
nlohmann::ordered_json blocked_user_json(const core::BlockedUserWire& entry);

// "cannot block yourself" when both ids are the same (nothing sent).
boost::asio::awaitable<core::CoreResult<void>> add_block(std::shared_ptr<core::AppState> state, std::string blocker_id,
                                                         std::string blocked_id);

boost::asio::awaitable<core::CoreResult<void>> block_user(std::shared_ptr<core::AppState> state, std::string blocker_id,
                                                          std::string blocked_id);

// No self check: the request is sent as asked.
boost::asio::awaitable<core::CoreResult<void>> unblock_user(std::shared_ptr<core::AppState> state,
                                                            std::string blocker_id, std::string blocked_id);

// The service's list, in its order; no saved copy.
boost::asio::awaitable<core::CoreResult<std::vector<core::BlockedUserWire>>> list_blocked_users(
    std::shared_ptr<core::AppState> state, std::string user_id);

// The reporter is the signed-in user. Checked before anything is sent, in this order: a
// signed-in user, not the reported user ("cannot report yourself"), a known reason
// ("unknown report reason"). A refused report blocks nobody. A block asked for with the
// report that then fails reads "report sent; block failed: <error>": the report stands.
boost::asio::awaitable<core::CoreResult<void>> report_user(std::shared_ptr<core::AppState> state,
                                                           std::string reported_id, std::string reason,
                                                           std::optional<std::string> conversation_id,
                                                           std::optional<std::string> message_id, bool also_block);

}  // namespace venlox::engine::dms
