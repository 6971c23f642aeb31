/*
 * Handles opened bridge claim messages by passing their record text to the claim store, with the
 * context's group key and the sender. Records outside a group channel are logged and dropped.
 */
#include "venlox/engine/discord_claim/claim_ingest.hpp"

#include <string_view>
#include <variant>

#include "venlox/core/diag.hpp"
#include "venlox/engine/discord_claim/claim_keys.hpp"
#include "venlox/engine/discord_claim/claim_store.hpp"

namespace venlox::engine::discord_claim {

namespace {

core::CoreResult<void> keep_claim_record(core::db::Connection& db, const messages::OpenedEnvelope& opened) {
  const auto& item = opened.item;
  const auto& context = opened.context;
  // std::get throws if the payload is of another kind, so this handler must stay tied to
  // bridge_claim.
  const auto& claim = std::get<messages::BridgeClaimPayload>(opened.payload);
  const std::string_view json(reinterpret_cast<const char*>(claim.record.data()), claim.record.size());
  // An empty key, or one equal to the conversation id, marks a place outside a group channel.
  // Dropping it returns success, not an error.
  if (context.mls_key.empty() || context.mls_key == item.conversation_id) {
    core::diag_logf("[discord_claim] {}: record {} is not in a group channel; dropped", item.conversation_id,
                    item.envelope.id);
    return {};
  }
  record_received(db, built_in_claim_keys(), item.envelope.id, context.mls_key, opened.sender, json);
  return {};
}

}  // namespace

messages::IngestKindHandler claim_ingest_handler() {
  return {.kind = messages::IngestKind::bridge_claim, .name = "claim", .apply = keep_claim_record};
}

}  // namespace venlox::engine::discord_claim
