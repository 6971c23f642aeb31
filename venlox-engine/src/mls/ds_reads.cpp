/*
 * Wraps the delivery service's reads for the MLS code and keeps an in-memory map from conversation
 * to MLS group id. Both catch-up reads go through fetch_with_flags, which fills in user and
 * device, sends the request and updates the map before the caller sees the answer.
 * conversation_group_id later answers from that map without a request. The map's mutex is taken
 * only inside plain functions, so it is never held across a co_await.
 */
#include "venlox/engine/mls/ds_reads.hpp"

#include <mutex>

#include "venlox/core/ds/ds_post.hpp"

namespace venlox::engine::mls {

void remember_group_id(core::AppState& state, const std::string& conversation_id, const std::string& group_id) {
  // An empty id does not erase an earlier one; forget_group_id is the way to remove an entry.
  if (group_id.empty()) return;
  auto& ds = state.ds();
  std::lock_guard lock(ds.conversation_group_ids_mutex);
  // Bounds the map by emptying it completely at the limit, even when this conversation already has
  // an entry. Readers must therefore treat a missing id as unknown, not as proof that no group
  // exists.
  if (ds.conversation_group_ids.size() >= kRememberedGroupIds) ds.conversation_group_ids.clear();
  ds.conversation_group_ids[conversation_id] = group_id;
}

void forget_group_id(core::AppState& state, const std::string& conversation_id) {
  auto& ds = state.ds();
  std::lock_guard lock(ds.conversation_group_ids_mutex);
  ds.conversation_group_ids.erase(conversation_id);
}

// An unauthorized answer drops the remembered id, so conversation_group_id stops handing it out.
// An authorized answer with an empty id leaves the old entry in place.
void record_conversation_group_id(core::AppState& state, const std::string& conversation_id,
                                  const core::CatchUpResponse& answer) {
  if (answer.authorized) remember_group_id(state, conversation_id, answer.mls_group_id);
  else forget_group_id(state, conversation_id);
}

namespace {

// The catch-up request of the signed-in user and this device, with `flags` set by the caller.
asio::awaitable<core::CoreResult<core::CatchUpResponse>> fetch_with_flags(std::shared_ptr<core::AppState> state,
                                                                          std::string conversation_id,
                                                                          core::CatchUpRequest flags) {
  auto user_call = core::active_user_for_signing(state);
  auto user_id = co_await std::move(user_call);
  // Without a signed-in user nothing is sent and the map stays as it was.
  if (!user_id) co_return std::unexpected(std::move(user_id.error()));
  std::optional<std::string> device_id = co_await state->ds().device_id.get();
  // These five fields are overwritten whatever the caller put there; only the want_ flags pass
  // through. The conversation id is copied because it is needed again to record the answer.
  flags.conversation_id = conversation_id;
  flags.pending_in_suite = std::nullopt;
  flags.advance = {};
  flags.user_id = std::move(*user_id);
  flags.device_id = std::move(device_id);
  auto catch_up_call = core::ds_catch_up(state, std::move(flags));
  auto answer = co_await std::move(catch_up_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Recorded only after a successful answer, so a network failure does not make the conversation's
  // group id disappear.
  record_conversation_group_id(*state, conversation_id, *answer);
  co_return std::move(*answer);
}

}  // namespace

// The caller chooses envelopes, direct-message data and roster; membership version and blocked
// state are never asked for here.
asio::awaitable<core::CoreResult<core::CatchUpResponse>> fetch_catch_up(std::shared_ptr<core::AppState> state,
                                                                        std::string conversation_id,
                                                                        bool want_envelopes, bool want_dm,
                                                                        bool want_roster) {
  auto read_call = fetch_with_flags(std::move(state), std::move(conversation_id),
                                    core::CatchUpRequest{.want_envelopes = want_envelopes,
                                                         .want_dm = want_dm,
                                                         .want_roster = want_roster,
                                                         .want_membership_version = false,
                                                         .want_blocked = false});
  co_return co_await std::move(read_call);
}

// The counterpart with a fixed choice: direct-message data, membership version and blocked state,
// but neither envelopes nor roster.
asio::awaitable<core::CoreResult<core::CatchUpResponse>> fetch_conversation_view(std::shared_ptr<core::AppState> state,
                                                                                 std::string conversation_id) {
  auto read_call = fetch_with_flags(std::move(state), std::move(conversation_id),
                                    core::CatchUpRequest{.want_envelopes = false,
                                                         .want_dm = true,
                                                         .want_roster = false,
                                                         .want_membership_version = true,
                                                         .want_blocked = true});
  co_return co_await std::move(read_call);
}

std::optional<std::string> conversation_group_id(core::AppState& state, std::string_view conversation_id) {
  auto& ds = state.ds();
  std::lock_guard lock(ds.conversation_group_ids_mutex);
  auto found = ds.conversation_group_ids.find(std::string(conversation_id));
  if (found == ds.conversation_group_ids.end()) return std::nullopt;
  // Returns a copy made under the lock, so a later clear of the map cannot leave the caller with a
  // dangling reference.
  return found->second;
}

asio::awaitable<core::CoreResult<PairSet>> fetch_registered_devices(std::shared_ptr<core::AppState> state,
                                                                     std::vector<std::string> user_ids) {
  // An empty list is answered locally with an empty set and costs no request.
  if (user_ids.empty()) co_return PairSet{};
  auto read_call = core::ds_registered_devices(state, core::UserIdsRequest{.user_ids = std::move(user_ids)});
  auto answer = co_await std::move(read_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The move iterators take the pairs out of the answer, which is not used afterwards.
  co_return PairSet(std::make_move_iterator(answer->pairs.begin()), std::make_move_iterator(answer->pairs.end()));
}

asio::awaitable<core::CoreResult<std::vector<core::AddedIdentity>>> fetch_roster_identities(
    std::shared_ptr<core::AppState> state, std::vector<std::string> user_ids) {
  // As with the devices, no ids means an empty result without a request.
  if (user_ids.empty()) co_return std::vector<core::AddedIdentity>{};
  auto read_call = core::ds_roster_identities(state, core::UserIdsRequest{.user_ids = std::move(user_ids)});
  auto answer = co_await std::move(read_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->identities);
}

// Passes the service's result on unchanged; a failed report is left to the caller to handle.
asio::awaitable<core::CoreResult<void>> post_security_event(std::shared_ptr<core::AppState> state,
                                                            core::SecurityEventBody body) {
  auto post_call = core::ds_post_security_event(state, std::move(body));
  co_return co_await std::move(post_call);
}

}  // namespace venlox::engine::mls
