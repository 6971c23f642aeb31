#pragma once
// The interface's request to bring one conversation's MLS group up to date: the
// conversation whose group a channel uses is found through the delivery service's catch-up
// view, and that conversation's catch-up (ingest) pass runs.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::mls {

// The conversation that holds the MLS group of `conversation_id`: the catch-up answer's
// `mls_group_id`, or the given id when that text is empty.
boost::asio::awaitable<core::CoreResult<std::string>> resolve_mls_conversation(std::shared_ptr<core::AppState> state,
                                                                              std::string conversation_id,
                                                                              std::string user_id);

// Resolves the conversation and runs its catch-up pass.
boost::asio::awaitable<core::CoreResult<void>> process_pending_commits(std::shared_ptr<core::AppState> state,
                                                                       std::string conversation_id,
                                                                       std::string user_id);

}  // namespace venlox::engine::mls
