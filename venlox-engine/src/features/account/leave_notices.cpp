/*
 * Builds the JSON notices that tell groups and direct conversations that a member has left, and
 * the request body that deletes an account. For the body, ids of the user's own envelopes are read
 * from the local database, each is paired with a delete token derived from the key material, and
 * the pairs are written out as wire text.
 */
#include "venlox/engine/account/leave_notices.hpp"

#include "venlox/api/codec.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/engine/messages/delete_token.hpp"
#include "venlox/engine/stores/message_store/listed_reads.hpp"

namespace venlox::engine {

namespace {

api::ordered_json leave_notice(std::string_view id_key, std::string_view id) {
  api::ordered_json notice;
  notice["type"] = "membership_changed";
  notice[std::string(id_key)] = std::string(id);
  notice["kind"] = "leave";
  return notice;
}

}  // namespace

api::ordered_json leave_notice_for_group(std::string_view group_id) { return leave_notice("group_id", group_id); }

api::ordered_json leave_notice_for_conversation(std::string_view conversation_id) {
  return leave_notice("conversation_id", conversation_id);
}

core::CoreResult<std::vector<std::string>> list_own_envelope_ids(core::db::Connection& db, std::string_view user_id) {
  return message_store::own_envelope_ids(db, user_id, kOwnEnvelopeListLimit);
}

std::string envelope_delete_token(crypto::ByteView key_material, std::string_view envelope_id) {
  return messages::envelope_delete_token(key_material, envelope_id);
}

std::vector<WithdrawalEntry> pair_delete_tokens(const std::vector<std::string>& envelope_ids,
                                                crypto::ByteView key_material) {
  std::vector<WithdrawalEntry> entries;
  entries.reserve(envelope_ids.size());
  // Entries keep the order of the ids, and an empty id list gives an empty list of withdrawals.
  for (const auto& id : envelope_ids) entries.push_back({id, envelope_delete_token(key_material, id)});
  return entries;
}

void write_withdraw_body(std::string_view user_id, const std::vector<WithdrawalEntry>& entries, std::string& out) {
  // Text is appended, so the caller passes an empty string when it wants the body alone.
  out += api::to_wire_text(core::AccountDeleteRequest{.user_id = std::string(user_id), .withdraw = entries})
             .value_or("{}");
}

}  // namespace venlox::engine
