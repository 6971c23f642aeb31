#pragma once
// The interface's request to bring one conversation's MLS group up to date: the
// conversation whose group a channel uses is found through the delivery service's catch-up
// view, and that conversation's commit log is replayed under its group lock.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/ds/catch_up_snapshot.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::mls {

// The conversation that holds the MLS group of `conversation_id`: the catch-up answer's
// `mls_group_id`, or the given id when that text is empty.
boost::asio::awaitable<core::CoreResult<std::string>> resolve_mls_conversation(std::shared_ptr<core::AppState> state,
                                                                              std::string conversation_id,
                                                                              std::string user_id);

// A replay pass runs again while it moves the conversation to a newer generation, at most
// this many times in all.
inline constexpr int kReplayRunsPerPass = 4;

// Resolves the conversation and replays its commit log, unless the log's head and this
// device's group are where the last pass left them; answers the view the conversation was
// resolved with (the membership version, the direct-message record, blocked).
boost::asio::awaitable<core::CoreResult<core::CatchUpResponse>> pending_commits_pass(
    std::shared_ptr<core::AppState> state, std::string conversation_id, std::string user_id);

// The same pass for the interface's request, which wants no answer.
boost::asio::awaitable<core::CoreResult<void>> process_pending_commits(std::shared_ptr<core::AppState> state,
                                                                       std::string conversation_id,
                                                                       std::string user_id);

}  // namespace venlox::engine::mls
