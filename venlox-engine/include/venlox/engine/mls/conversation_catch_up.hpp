#pragma once
// The catch-up of one conversation's MLS group that the sweeps and the suite migration run
// before they judge the group. The conversation's ingest pass will do it between its
// envelope fetches; until that pass exists it is the replay of the conversation's commit
// log under its group lock, as the interface's pending-commits request runs it.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/ds/catch_up_snapshot.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::mls {

// Answers the view of the conversation the catch-up read on its way, when that view is of
// `conversation_id` itself (the conversation holds its own group); none for a channel,
// whose group lives in another conversation.
boost::asio::awaitable<core::CoreResult<std::optional<core::CatchUpResponse>>> catch_up_mls_group(
    std::shared_ptr<core::AppState> state, std::string conversation_id, std::string user_id);

}  // namespace venlox::engine::mls
