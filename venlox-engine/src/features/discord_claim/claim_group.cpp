/*
 * Loads a group's folded claims and publishes new claim records to one of its channels. Loading
 * asks for the members first, then reads the stored records under the database lock and folds them
 * against the current admins. Publishing frames the record, posts it, stores a verified local copy
 * and then signals the group. Both paths share the state's database slot and lock it only for
 * their own reads or writes.
 */
#include "venlox/engine/discord_claim/claim_group.hpp"

#include "venlox/core/diag.hpp"
#include "venlox/core/http_status.hpp"
#include "venlox/engine/discord_claim/claim_store.hpp"
#include "venlox/engine/groups/membership.hpp"
#include "venlox/engine/outbox/sent_message_notices.hpp"
#include "venlox/engine/realtime/room_publish.hpp"

namespace venlox::engine::discord_claim {

namespace {

constexpr std::string_view kClaimTag = "discord_claim";

core::CoreError claim_not_signed_in() { return core::CoreError::user(core::CoreErrorCode::NotSignedIn); }

}  // namespace

// The result decides which key id the fold accepts. An empty URL is passed on as no value, not as
// an empty host.
bool claims_production(const core::AppState& state) {
  const std::string& api = state.config().api_url;
  return core::is_default_api_host(api.empty() ? std::nullopt : std::optional<std::string>(api));
}

core::asio::awaitable<core::CoreResult<LoadedClaims>> load_group_claims(std::shared_ptr<core::AppState> state,
                                                                        std::string group_id, std::string user_id) {
  // The group id is copied because the record read below still needs it; the user id is moved at
  // its last use.
  auto members_call = groups::get_group_members(state, group_id, std::move(user_id));
  auto members = co_await std::move(members_call);
  if (!members) co_return std::unexpected(std::move(members.error()));
  LoadedClaims out;
  for (const auto& member : *members)
    if (member.role == "admin") out.admins.insert(member.user_id);
  std::vector<ClaimRecord> records;
  {
    auto& slot = *state->db();
    auto guard = co_await slot.mutex.lock();
    // The connection is tested only once the lock is held, so the test and the read see the same
    // slot.
    if (!slot.connection) co_return std::unexpected(claim_not_signed_in());
    auto read = read_claim_records(*slot.connection, group_id);
    if (!read) co_return std::unexpected(std::move(read.error()));
    records = std::move(*read);
  }
  // The records were moved out of the locked block, so the fold runs without holding up other
  // database users.
  out.claims = fold_claims(records, out.admins, claims_production(*state));
  co_return out;
}

core::CoreResult<void> require_channel_of(const messages::ConversationPlace& place, std::string_view conversation_id,
                                          std::string_view group_id) {
  // Being a channel is not enough: a channel of another group is refused too.
  if (place.channel && place.group_id == group_id) return {};
  core::diag_logf("[discord_claim] {} is not a channel of {}", conversation_id, group_id);
  return std::unexpected(core::CoreError::user(core::CoreErrorCode::ChannelGone));
}

FramedPoster default_framed_poster() {
  return [](std::shared_ptr<core::AppState> state, std::string conversation_id, std::string sender_id,
            crypto::Bytes framed, std::string tag, messages::PlaceCheck before_seal) {
    return messages::post_framed_message(std::move(state), std::move(conversation_id), std::move(sender_id),
                                         std::move(framed), std::move(tag), std::move(before_seal));
  };
}

core::asio::awaitable<core::CoreResult<std::string>> publish_claim_record(std::shared_ptr<core::AppState> state,
                                                                          std::string group_id,
                                                                          std::string conversation_id,
                                                                          std::string poster_id, WireRecord record,
                                                                          FramedPoster poster) {
  // The same text is framed for posting and verified for the local copy, so both hold the same
  // record.
  const std::string json = encode_wire_record(record);
  // The ids are captured by value, so the check stays valid wherever the poster keeps it.
  messages::PlaceCheck channel_check = [conversation_id, group_id](const messages::ConversationPlace& place) {
    return require_channel_of(place, conversation_id, group_id);
  };
  // A record the frame cannot hold is refused here: posted, no member would keep it.
  auto framed = claim_frame(json);
  if (!framed) co_return std::unexpected(core::CoreError::message("claim record too large to post"));
  auto post_call = poster(state, conversation_id, poster_id, std::move(*framed), std::string(kClaimTag),
                          std::move(channel_check));
  auto posted = co_await std::move(post_call);
  // A failed post returns before the database is touched, so no local copy exists for a message
  // that was not posted.
  if (!posted) co_return std::unexpected(std::move(posted.error()));
  {
    auto& slot = *state->db();
    auto guard = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::unexpected(claim_not_signed_in());
    // Verification needs the message id, which exists only after the post. A record that does not
    // verify is not stored, yet the signal and the returned id still follow.
    if (auto own = verify_claim_record(built_in_claim_keys(), posted->message_id, group_id, poster_id, json)) {
      // The message is already out at this point, so an error from this block does not mean that
      // nothing was posted.
      if (auto stored = store_claim_record(*slot.connection, group_id, *own); !stored)
        co_return std::unexpected(std::move(stored.error()));
    }
  }
  auto publish_call = realtime::publish_room_event(state, group_id, outbox::new_message_signal(conversation_id, std::nullopt),
                                                   "publish_new_message");
  // A failed signal is only logged, and the caller still gets the message id.
  if (auto woken = co_await std::move(publish_call); !woken)
    core::diag_logf("[discord_claim] wake {}: {}", group_id, woken.error().display());
  co_return std::move(posted->message_id);
}

}  // namespace venlox::engine::discord_claim
