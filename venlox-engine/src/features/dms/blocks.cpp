/*
 * Sends block, unblock and report requests to the service and reads the block list back.
 * block_user and the optional block after a report both go through add_block, which refuses
 * blocking oneself before anything is sent. Adding and removing a block share one request shape
 * and differ only in the path. No list of blocks is kept here: each listing fetches it again.
 */
#include "venlox/engine/dms/blocks.hpp"

#include <array>
#include <utility>

#include <fmt/core.h>

#include "venlox/api/json.hpp"
#include "venlox/core/ds/bootstrap_call.hpp"
#include "venlox/core/ds/dm_calls.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/core/ds/typed_call.hpp"

namespace venlox::engine::dms {

namespace asio = boost::asio;

namespace {

// Both lookups below read this table. A reason missing from it could not be parsed from text and
// would be written out as "other".
constexpr std::array<std::pair<ReportReason, std::string_view>, 4> kReasons = {{
    {ReportReason::Spam, "spam"},
    {ReportReason::Harassment, "harassment"},
    {ReportReason::Illegal, "illegal"},
    {ReportReason::Other, "other"},
}};

// path is kept as a view while the coroutine is suspended, so it must refer to text that outlives
// the call, as the path constants do. The ids are taken by value for the same reason.
asio::awaitable<core::CoreResult<void>> send_block_request(std::shared_ptr<core::AppState> state, std::string_view path,
                                                           std::string blocker_id, std::string blocked_id) {
  const core::BlockRequest request{.blocker_id = std::move(blocker_id), .blocked_id = std::move(blocked_id)};
  auto post_call =
      core::ds_post_only(std::move(state), std::string(path), core::RequestClass::Write, api::to_wire_json(request));
  co_return co_await std::move(post_call);
}

}  // namespace

std::optional<ReportReason> report_reason_from_text(std::string_view text) {
  for (const auto& [reason, name] : kReasons) {
    if (name == text) return reason;
  }
  return std::nullopt;
}

// A value outside the table still gets a valid name, "other", so the caller has no failure to
// handle.
std::string_view report_reason_text(ReportReason reason) {
  for (const auto& [value, name] : kReasons) {
    if (value == reason) return name;
  }
  return "other";
}

nlohmann::ordered_json blocked_user_json(const core::BlockedUserWire& entry) { return api::to_wire_json(entry); }

asio::awaitable<core::CoreResult<void>> add_block(std::shared_ptr<core::AppState> state, std::string blocker_id,
                                                  std::string blocked_id) {
  // Compared before the ids are moved into the request.
  if (blocker_id == blocked_id) co_return std::unexpected(core::CoreError::message("cannot block yourself"));
  auto send_call = send_block_request(std::move(state), core::kBlocksAddPath, std::move(blocker_id),
                                      std::move(blocked_id));
  co_return co_await std::move(send_call);
}

asio::awaitable<core::CoreResult<void>> block_user(std::shared_ptr<core::AppState> state, std::string blocker_id,
                                                   std::string blocked_id) {
  auto block_call = add_block(std::move(state), std::move(blocker_id), std::move(blocked_id));
  co_return co_await std::move(block_call);
}

asio::awaitable<core::CoreResult<void>> unblock_user(std::shared_ptr<core::AppState> state, std::string blocker_id,
                                                     std::string blocked_id) {
  auto send_call = send_block_request(std::move(state), core::kBlocksRemovePath, std::move(blocker_id),
                                      std::move(blocked_id));
  co_return co_await std::move(send_call);
}

// Fetches the whole directory bootstrap and keeps just its blocks. A failed fetch is returned as
// an error, so an empty list means that no one is blocked.
asio::awaitable<core::CoreResult<std::vector<core::BlockedUserWire>>> list_blocked_users(
    std::shared_ptr<core::AppState> state, std::string user_id) {
  auto read_call = core::fetch_directory_bootstrap(std::move(state), std::move(user_id));
  auto answer = co_await std::move(read_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->blocks);
}

// The reporter is the active signing user, not an argument, so a caller cannot report in another
// user's name. All local checks come before the post, which means a refused report has sent
// nothing.
asio::awaitable<core::CoreResult<void>> report_user(std::shared_ptr<core::AppState> state, std::string reported_id,
                                                    std::string reason, std::optional<std::string> conversation_id,
                                                    std::optional<std::string> message_id, bool also_block) {
  auto reporter_call = core::active_user_for_signing(state);
  auto reporter = co_await std::move(reporter_call);
  if (!reporter) co_return std::unexpected(std::move(reporter.error()));
  if (*reporter == reported_id) co_return std::unexpected(core::CoreError::message("cannot report yourself"));
  const auto known = report_reason_from_text(reason);
  if (!known) co_return std::unexpected(core::CoreError::message("unknown report reason"));
  // The reason goes through the enum and back, so only names from the table reach the service.
  // reported_id is copied, not moved, because the block below still needs it.
  const core::ReportRequest request{.reporter_id = *reporter,
                                    .reported_id = reported_id,
                                    .reason = std::string(report_reason_text(*known)),
                                    .conversation_id = std::move(conversation_id),
                                    .message_id = std::move(message_id)};
  auto post_call =
      core::ds_post_only(state, std::string(core::kReportsPath), core::RequestClass::Write, api::to_wire_json(request));
  // A failed report ends here, before any block is attempted.
  if (auto posted = co_await std::move(post_call); !posted) co_return std::unexpected(std::move(posted.error()));
  if (!also_block) co_return core::CoreResult<void>{};
  auto block_call = add_block(state, *reporter, reported_id);
  if (auto blocked = co_await std::move(block_call); !blocked) {
    // The report has already gone through and is not taken back, so the message names both
    // outcomes. Calling report_user again to repair the block would post a second report;
    // block_user alone is enough.
    co_return std::unexpected(core::CoreError::message(
        fmt::format("report sent; block failed: {}", core::core_error_to_string(blocked.error()))));
  }
  co_return core::CoreResult<void>{};
}

}  // namespace venlox::engine::dms
