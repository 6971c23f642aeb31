/*
 * Asks the service for one page of a user's security events, after bringing the page size into
 * range and tidying the filter.
 */
#include "venlox/engine/account/security_events.hpp"

#include <algorithm>

namespace venlox::engine {

namespace {

constexpr std::int64_t kDefaultLimit = 100;
constexpr std::int64_t kMaxLimit = 500;

}  // namespace

std::int64_t effective_security_event_limit(std::optional<std::int64_t> limit) {
  // With no limit the page holds 100 events; a given limit is held between 1 and 500, so 0 becomes
  // 1 and 900 becomes 500.
  return limit ? std::clamp<std::int64_t>(*limit, 1, kMaxLimit) : kDefaultLimit;
}

boost::asio::awaitable<core::CoreResult<core::SecurityEventsResponse>> list_security_events(
    std::shared_ptr<core::AppState> state, std::string user_id, std::optional<std::int64_t> limit,
    std::optional<core::SecurityEventCursor> before, std::optional<std::vector<std::string>> kinds) {
  // An empty list of kinds counts as no filter at all, so it is sent as absent.
  if (kinds && kinds->empty()) kinds.reset();
  core::ReadSecurityEventsBody body{.user_id = std::move(user_id),
                                    .limit = effective_security_event_limit(limit),
                                    .before = std::move(before),
                                    .kinds = std::move(kinds)};
  auto read_call = core::ds_read_security_events(state, std::move(body));
  co_return co_await std::move(read_call);
}

}  // namespace venlox::engine
