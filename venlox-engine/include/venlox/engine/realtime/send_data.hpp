#pragma once
// The delivery service's data relay (POST /v1/livekit/send-data, device-signed): the
// service publishes a realtime event into a named room on the sender's behalf (a group's
// room, or a user's inbox room "inbox-<user id>"). Senders do not wait: the posts run as
// background tasks and only log their failure.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "venlox/api/livekit_send_data.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::realtime {

inline constexpr std::string_view kSendDataPath = "/v1/livekit/send-data";

// The relay's answer, shared with the stand-in service.
using LivekitSendDataResponse = api::LivekitSendDataResponse;
// The answer read from its text; none when it does not decode.
std::optional<LivekitSendDataResponse> read_livekit_send_data_response(std::string_view text);

// One relay post of {"room", "payload", "user_id": the signing user}: whether the service
// says it delivered the event (true when the answer does not say). A refusal is the error
// "ds_livekit_send_data <status> <reason>: <body>".
boost::asio::awaitable<core::CoreResult<bool>> ds_livekit_send_data(std::shared_ptr<core::AppState> state,
                                                                    std::string room,
                                                                    nlohmann::ordered_json payload);

// Starts the relay post and returns at once; the task logs its failure as
// "[inbox] SendData error (non-fatal): <error>" and is never retried.
void spawn_realtime_publish(std::shared_ptr<core::AppState> state, std::string room, nlohmann::ordered_json payload);

// The same detached post, for a conversation's room; the caller learns nothing of it.
void spawn_send_data_task(std::shared_ptr<core::AppState> state, std::string room, nlohmann::ordered_json payload);

}  // namespace venlox::engine::realtime
