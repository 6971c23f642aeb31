#pragma once
// Taking a bot apart: deleting it from its group, or revoking one of its host devices. Both
// find the bot first (which settles whether the caller may manage it), make the one change at
// the delivery service, and then bring the group's MLS membership in line with its roster.
// Neither undoes the service's change when a later step fails, and neither keeps anything on
// this device.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::bots {

inline constexpr std::string_view kNoSuchBotHost = "no such host for this bot";

// POST /v1/bots/delete (a write: never sent twice by the transport), then the reconcile.
boost::asio::awaitable<core::CoreResult<void>> delete_bot(std::shared_ptr<core::AppState> state,
                                                          std::string bot_user_id);
// POST /v1/devices/revoke naming the bot as the device's user; a device the service does not
// know for the bot is bot_host_gone and changes nothing here.
boost::asio::awaitable<core::CoreResult<void>> revoke_bot_host(std::shared_ptr<core::AppState> state,
                                                               std::string bot_user_id, std::string device_id);

}  // namespace venlox::engine::bots
