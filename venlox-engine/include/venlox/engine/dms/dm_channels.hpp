#pragma once
// Direct-message channels: opening one with other users, accepting a request, leaving,
// and the three reads. The delivery service owns each DM, its members and who accepted;
// the device sends the user's decisions and then brings the DM's MLS group, its pinned
// contact keys and the other devices up to date. Those follow-ups are best effort: once
// the service accepted the decision they only log their failures.
//
// A creation is never resent: when its answer is lost the command fails though the service
// may have made the DM, and the retry (a new id) gets the DM back as `existing`. Such a DM
// may have no MLS group on this device, or none anywhere yet; the retry repairs both.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/dms/dm_channel.hpp"

namespace venlox::engine::dms {

// {"type":"dm_created","conversation_id","sender_username","sender_id"}: the sender lets
// a receiving client tell its own user's DM from one another user opened with them.
nlohmann::ordered_json dm_created_event(const std::string& dm_id, const std::optional<std::string>& sender_username,
                                        const std::string& sender_id);

// Refuses with dm_with_self when no member differs from the creator (nothing sent), with
// "message request pending" when a block stands between the creator and a member.
boost::asio::awaitable<core::CoreResult<DmChannel>> create_dm_channel(std::shared_ptr<core::AppState> state,
                                                                      std::string creator_id,
                                                                      std::vector<std::string> member_ids);

boost::asio::awaitable<core::CoreResult<void>> accept_dm_request(std::shared_ptr<core::AppState> state,
                                                                 std::string dm_channel_id, std::string user_id);

// A refused leave changes nothing here; after an accepted one the local MLS group is
// forgotten and the DM's room told.
boost::asio::awaitable<core::CoreResult<void>> leave_dm_channel(std::shared_ptr<core::AppState> state,
                                                                std::string dm_channel_id, std::string user_id);

// From the conversation's catch-up answer: "DM channel not found: <id>" when it carries no
// DM record (the service gives it to members only).
boost::asio::awaitable<core::CoreResult<DmChannel>> get_dm_channel(std::shared_ptr<core::AppState> state,
                                                                   std::string dm_channel_id);

// The user's DMs (from the saved directory while the service is out of reach), each dated
// by its latest local message when there is one, latest first; their names are cached for
// search while the account database is open.
boost::asio::awaitable<core::CoreResult<std::vector<DmChannel>>> list_dm_channels(std::shared_ptr<core::AppState> state,
                                                                                  std::string user_id);

// The same from the directory saved in the account database, asking nothing of the service;
// none when there is no saved copy for the user (or no open database).
boost::asio::awaitable<std::optional<std::vector<DmChannel>>> list_saved_dm_channels(
    std::shared_ptr<core::AppState> state, std::string user_id);

// The DMs waiting for the user's acceptance, in the service's order; no saved copy.
boost::asio::awaitable<core::CoreResult<std::vector<DmChannel>>> list_dm_requests(std::shared_ptr<core::AppState> state,
                                                                                  std::string user_id);

}  // namespace venlox::engine::dms
