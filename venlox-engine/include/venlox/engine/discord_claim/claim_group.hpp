#pragma once
// A group's current claims, folded from its stored records with its current admins, and the
// posting of a new claim, unclaim or revoke record into one of its channels.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/discord_claim/claim_fold.hpp"
#include "venlox/engine/discord_claim/claim_records.hpp"
#include "venlox/engine/messages/framed_post.hpp"

namespace venlox::engine::discord_claim {

struct LoadedClaims {
  std::set<std::string> admins;
  std::vector<GroupClaim> claims;
};

// Whether the production key counts: the configured API address is the default host.
bool claims_production(const core::AppState& state);

// The membership read on behalf of `user_id` (its error, `not_group_member` among them, as
// is), the group's records (`not_signed_in` without a database) and their fold.
core::asio::awaitable<core::CoreResult<LoadedClaims>> load_group_claims(std::shared_ptr<core::AppState> state,
                                                                        std::string group_id, std::string user_id);

// `channel_gone` (logged "[discord_claim] <conversation> is not a channel of <group>")
// unless the place is a channel of the group.
core::CoreResult<void> require_channel_of(const messages::ConversationPlace& place, std::string_view conversation_id,
                                          std::string_view group_id);

// How a record reaches the channel; the message-sending path in the program, a stand-in in
// tests.
using FramedPoster = std::function<core::asio::awaitable<core::CoreResult<messages::FramedPost>>(
    std::shared_ptr<core::AppState>, std::string conversation_id, std::string sender_id, crypto::Bytes framed,
    std::string tag, messages::PlaceCheck before_seal)>;
FramedPoster default_framed_poster();

// Posts the record from `poster_id` (the signed-in user) into `conversation_id`, which must be
// a channel of `group_id`: that is checked before anything is sealed, so a record naming the
// member's Discord account never reaches a direct message or another group. Then keeps the
// own record when it passes the acceptance rules and wakes the
// group's room. Answers the carrying message's id.
core::asio::awaitable<core::CoreResult<std::string>> publish_claim_record(
    std::shared_ptr<core::AppState> state, std::string group_id, std::string conversation_id, std::string poster_id,
    WireRecord record, FramedPoster poster = default_framed_poster());

}  // namespace venlox::engine::discord_claim
