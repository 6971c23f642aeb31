#pragma once
// Asking to join a group, and an admin's review. The service keeps and judges the requests;
// after an approval this device's background task adds the requester's devices to the
// group's MLS group and tells the group's room and the requester's inbox.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/ds/wire_records.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::invites {

// The interface's record has the directory's shape, key for key.
using JoinRequest = core::JoinRequestWire;

boost::asio::awaitable<core::CoreResult<void>> request_group_access(std::shared_ptr<core::AppState> state,
                                                                    std::string group_id, std::string requester_id);
// The first of the group's requests made by the requester, whatever its status.
boost::asio::awaitable<core::CoreResult<std::optional<JoinRequest>>> get_my_join_request(
    std::shared_ptr<core::AppState> state, std::string group_id, std::string requester_id);
// Admins only ("only group admins can view join requests"); `not_group_member` first.
boost::asio::awaitable<core::CoreResult<std::vector<JoinRequest>>> get_group_join_requests(
    std::shared_ptr<core::AppState> state, std::string group_id, std::string requester_id);
boost::asio::awaitable<core::CoreResult<void>> approve_join_request(std::shared_ptr<core::AppState> state,
                                                                    std::string request_id, std::string approver_id);
boost::asio::awaitable<core::CoreResult<void>> reject_join_request(std::shared_ptr<core::AppState> state,
                                                                   std::string request_id, std::string approver_id);

// The approval's background half: reconcile (adds the requester's devices), then the two
// notices. An approval that names no requester has no inbox to tell: that notice is
// skipped and logged.
boost::asio::awaitable<void> approve_join_request_task(std::shared_ptr<core::AppState> state, std::string group_id,
                                                       std::string approver_id, std::string requester_id,
                                                       std::chrono::steady_clock::time_point started);

}  // namespace venlox::engine::invites
