#pragma once
// The MLS engine's other questions to the delivery service: one conversation's catch-up
// view, the devices users registered, the identity rows of users, and the security events
// it reports. None of them retries beyond ds_post's one resend, and none logs.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/core/ds/catch_up_call.hpp"
#include "venlox/core/ds/mls_state_calls.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/mls/tree_members.hpp"

namespace venlox::engine::mls {

namespace asio = boost::asio;

// The catch-up view of one conversation, asking for envelopes, the direct-message record
// and the roster as flagged; always sends a request. A successful answer records the
// conversation's MLS group id (authorized) or forgets it (not authorized); a failure
// leaves that record alone.
asio::awaitable<core::CoreResult<core::CatchUpResponse>> fetch_catch_up(std::shared_ptr<core::AppState> state,
                                                                        std::string conversation_id,
                                                                        bool want_envelopes, bool want_dm,
                                                                        bool want_roster);
// The view of one conversation a sender judges it by: the direct-message record, the
// membership version and whether the peer blocked; no envelopes, no roster. Recorded as
// fetch_catch_up records.
asio::awaitable<core::CoreResult<core::CatchUpResponse>> fetch_conversation_view(std::shared_ptr<core::AppState> state,
                                                                                 std::string conversation_id);

// How many conversations' group ids are remembered: an insertion that finds this many
// empties the map first.
inline constexpr std::size_t kRememberedGroupIds = 1024;
// Remembers (or replaces) the conversation's group id; an empty id is not stored.
void remember_group_id(core::AppState& state, const std::string& conversation_id, const std::string& group_id);
void forget_group_id(core::AppState& state, const std::string& conversation_id);

// The catch-up answer settles what this process believes the conversation's group id is:
// an authorized answer remembers its group id, any other forgets the conversation's.
void record_conversation_group_id(core::AppState& state, const std::string& conversation_id,
                                  const core::CatchUpResponse& answer);

// The MLS group id the last authorized catch-up answer named for the conversation.
std::optional<std::string> conversation_group_id(core::AppState& state, std::string_view conversation_id);

// The registered devices of the users as a set; no users: an empty set, nothing sent.
asio::awaitable<core::CoreResult<PairSet>> fetch_registered_devices(std::shared_ptr<core::AppState> state,
                                                                     std::vector<std::string> user_ids);

// The identity rows of the users as received, in order; no users: empty, nothing sent.
asio::awaitable<core::CoreResult<std::vector<core::AddedIdentity>>> fetch_roster_identities(
    std::shared_ptr<core::AppState> state, std::vector<std::string> user_ids);

// Reports a security event (never resent); any 2xx answer is success.
asio::awaitable<core::CoreResult<void>> post_security_event(std::shared_ptr<core::AppState> state,
                                                            core::SecurityEventBody body);

}  // namespace venlox::engine::mls
