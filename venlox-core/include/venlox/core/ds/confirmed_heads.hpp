#pragma once
// The commit-log read and the group heads the delivery service has recently been seen to
// accept: a background probe of "/v1/commits/since" confirms a head, and the table keeps
// the greatest confirmed head per (device, conversation).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "venlox/core/ds/typed_call.hpp"
#include "venlox/core/ds/wire_records.hpp"

namespace venlox::core {

inline constexpr std::string_view kCommitsSincePath = "/v1/commits/since";

api::ordered_json to_json(const CommitsSinceRequest& request);

// POST /v1/commits/since, class Write; the answer as ds_post gives it.
asio::awaitable<CoreResult<net::HttpResponse>> ds_fetch_commits_since(std::shared_ptr<AppState> state,
                                                                      CommitsSinceRequest request);

inline constexpr std::chrono::seconds kHeadProbeLimit{5};

// Records a confirmed head unless an entry holds a greater one; true when it was recorded.
bool record_confirmed_head(AppState& state, const std::string& device_id, const std::string& conversation_id,
                           std::int64_t generation, std::uint64_t epoch, std::chrono::steady_clock::time_point now);
std::optional<ConfirmedHead> confirmed_head(AppState& state, const std::string& device_id,
                                            const std::string& conversation_id);

// Whether the delivery service answers 2xx for the head within `limit`; false without a
// device id, on any error, another status or a time-out.
asio::awaitable<bool> probe_commits_since(std::shared_ptr<AppState> state, std::string conversation_id,
                                          std::string user_id, std::int64_t generation, std::uint64_t epoch,
                                          std::chrono::milliseconds limit);

// The probe, then the record when it answered true. Logs nothing.
asio::awaitable<void> confirm_group_head_task(std::shared_ptr<AppState> state, std::string device_id,
                                              std::string conversation_id, std::string user_id,
                                              std::int64_t generation, std::uint64_t epoch,
                                              std::chrono::milliseconds limit = kHeadProbeLimit);

}  // namespace venlox::core
