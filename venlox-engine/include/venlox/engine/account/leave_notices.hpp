#pragma once
// What leaving a group or a direct-message conversation and deleting an account share:
// the realtime notice that a member left, the user's own sent envelopes, their pairing
// with delete tokens, and the body that asks the delivery service to withdraw them.
#include <string>
#include <string_view>
#include <vector>

#include "venlox/api/json.hpp"
#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/ds/account_calls.hpp"
#include "venlox/core/error.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::engine {

inline constexpr std::int64_t kOwnEnvelopeListLimit = 10000;

// {"type": "membership_changed", "group_id": ..., "kind": "leave"}.
api::ordered_json leave_notice_for_group(std::string_view group_id);
// The same with "conversation_id" in place of "group_id".
api::ordered_json leave_notice_for_conversation(std::string_view conversation_id);

// Ids of envelopes the user sent, newest first, each once, at most 10,000: recorded as
// own in known_envelope at any age, or readable messages of the user's from the last 400 days.
core::CoreResult<std::vector<std::string>> list_own_envelope_ids(core::db::Connection& db, std::string_view user_id);

// The delete token of an envelope: HMAC-SHA256 of its id under the key HKDF-SHA256 expands
// from the key material (no salt, info "venlox/envelope-delete/v1"), standard base64.
std::string envelope_delete_token(crypto::ByteView key_material, std::string_view envelope_id);

using core::WithdrawalEntry;
std::vector<WithdrawalEntry> pair_delete_tokens(const std::vector<std::string>& envelope_ids,
                                                crypto::ByteView key_material);

// {"user_id": ..., "withdraw": [{"message_id", "delete_token"}, ...]} appended to `out`;
// "withdraw" left out when there is nothing to withdraw.
void write_withdraw_body(std::string_view user_id, const std::vector<WithdrawalEntry>& entries, std::string& out);

}  // namespace venlox::engine
