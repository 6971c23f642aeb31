#pragma once
// The account's security log as the delivery service keeps it, read one page at a time:
// newest first, optionally only some kinds, continuing after the cursor of the last page.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/ds/enrollment_calls.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine {

// 100 when none is asked for; otherwise the asked size clamped to 1..500.
std::int64_t effective_security_event_limit(std::optional<std::int64_t> limit);

// One page, as the service sent it. An empty kind list asks for every kind.
boost::asio::awaitable<core::CoreResult<core::SecurityEventsResponse>> list_security_events(
    std::shared_ptr<core::AppState> state, std::string user_id, std::optional<std::int64_t> limit,
    std::optional<core::SecurityEventCursor> before, std::optional<std::vector<std::string>> kinds);

}  // namespace venlox::engine
