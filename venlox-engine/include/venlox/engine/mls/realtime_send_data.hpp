#pragma once
// Realtime data for a conversation's room goes through the delivery service's relay
// (POST /v1/livekit/send-data, device-signed). The sender does not wait: the post runs as a
// background task and only logs its failure.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::mls {

inline constexpr std::string_view kSendDataPath = "/v1/livekit/send-data";

// Starts the post of {"room", "payload", "user_id"} (the signing user) and returns at once;
// the task logs its failure.
void spawn_send_data_task(std::shared_ptr<core::AppState> state, std::string room,
                                            nlohmann::ordered_json payload);

}  // namespace venlox::engine::mls
