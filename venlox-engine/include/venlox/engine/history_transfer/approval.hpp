#pragma once
// The source's answer to a checked request. Approving proves the user's consent with the PIN,
// or without it shortly after this device approved the requester's device link; it stores the
// source's row with the transfer key and the signed acceptance before the service hears of it,
// so an acceptance the service never confirmed is offered again by the background run.
// Declining tells the service first and only then records the refusal.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/secret_text.hpp"
#include "venlox/engine/history_transfer/transfer_run.hpp"
#include "venlox/engine/history_transfer/transfer_store.hpp"

namespace venlox::engine::history_transfer {

// A request that came by a device link needs no PIN for this long after the link's approval.
inline constexpr std::chrono::seconds kLinkGrace{600};

// True when `via` is exactly "link" and the approval happened fewer than 600 whole seconds
// before `now`.
bool link_grace_holds(std::string_view via, std::optional<std::chrono::steady_clock::time_point> approved_at,
                      std::chrono::steady_clock::time_point now);
// The same against this account's recent link approvals, on the runs' clock; changes nothing.
asio::awaitable<bool> link_grace_applies(std::shared_ptr<core::AppState> state, std::string via,
                                         std::string device_id);

// Ends the transfer here, then tells the service (every answer counts; a failed call is
// logged), then wakes the runs that follow it.
asio::awaitable<core::CoreResult<void>> end_and_cancel_transfer(std::shared_ptr<core::AppState> state,
                                                                std::string transfer_id, TransferState state_after,
                                                                std::string error);

asio::awaitable<core::CoreResult<TransferView>> approve_history_transfer(std::shared_ptr<core::AppState> state,
                                                                         std::string transfer_id,
                                                                         std::optional<core::SecretText> pin);
asio::awaitable<core::CoreResult<void>> decline_history_transfer(std::shared_ptr<core::AppState> state,
                                                                 std::string transfer_id);

}  // namespace venlox::engine::history_transfer
