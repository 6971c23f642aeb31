// Messages and attachments: lookup, deletion, edits, attachment references, the sealed
// envelopes' post and the watermark a device confirms for a conversation.
#include <algorithm>

#include <fmt/format.h>

#include "ds_route_helpers.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/core/ds/edit_calls.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/core/ds/message_lookup.hpp"
#include "venlox/testbed/object_store.hpp"
#include "venlox/testbed/routes.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;

// A message is visible to the signer only in a conversation it is an active member of.
bool caller_sees(const DsWorld& world, const DsCaller& caller, const DsMessage& message) {
  const DsConversation* home = mls_home(world, message.conversation_id);
  return home && is_active_member(world, *home, caller.user_id, caller.device_id);
}

// Answers only about messages the signer can see: another conversation's message reads as
// unknown, without its conversation or its reactions.
Response messages_lookup(const DsCaller& caller, const core::MessageLookupRequest& body, const DsWorld& world) {
  core::MessageLookupResponse answer;
  if (auto found = world.messages.find(body.message_id);
      found != world.messages.end() && caller_sees(world, caller, found->second)) {
    answer.conversation_id = found->second.conversation_id;
  }
  for (const auto& id : body.reactions_for) {
    auto message = world.messages.find(id);
    if (message == world.messages.end() || message->second.reactions.empty()) continue;
    if (!caller_sees(world, caller, message->second)) continue;
    answer.reactions.push_back({.message_id = message->first, .reactions = message->second.reactions});
  }
  return record_response(answer);
}

// The stored message envelope of that id (a post to /v1/messages/send), or null.
DsEnvelope* find_message_envelope(DsWorld& world, std::string_view id) {
  for (auto& [conversation, log] : world.envelope_logs) {
    for (auto& envelope : log.envelopes) {
      if (envelope.id == id && envelope.kind == "message") return &envelope;
    }
  }
  return nullptr;
}

constexpr std::size_t kMaxEmojiBytes = 64;

// The stored message of `id`, made from its envelope on the first change when the service
// knows it only as a posted message envelope; null when neither knows it.
DsMessage* reacted_message(DsWorld& world, const std::string& id) {
  if (auto found = world.messages.find(id); found != world.messages.end()) return &found->second;
  if (const DsEnvelope* posted = find_message_envelope(world, id)) {
    return &(world.messages[id] = DsMessage{.id = id, .conversation_id = posted->conversation_id, .reactions = {}});
  }
  return nullptr;
}

// The group that owns a conversation: the group itself or the group of a channel.
const DsGroup* owning_group(const DsWorld& world, std::string_view conversation_id) {
  if (auto found = world.groups.find(std::string(conversation_id)); found != world.groups.end()) return &found->second;
  return group_of_channel(world, conversation_id);
}

// A delete token proves authorship when its hash is the one the envelope was posted with.
bool token_proves(const DsEnvelope& envelope, const std::optional<std::string>& token) {
  if (!token || !envelope.delete_token_hash) return false;
  const std::string digest = api::base64_encode(crypto::hash(crypto::HashAlg::Sha256, crypto::as_bytes(*token)));
  return digest == *envelope.delete_token_hash;
}

// One user's reaction added or taken away: the signer acts for itself only, in a
// conversation it is an active member of. Adding twice keeps one entry, removing what is
// not there succeeds, and users stay in the order they reacted.
Response change_reaction(std::string_view path, const DsCaller& caller, const core::ReactionRequest& body,
                         DsWorld& world) {
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  if (body.emoji.size() > kMaxEmojiBytes) return bad_request("emoji is longer than 64 bytes");
  DsMessage* message = reacted_message(world, body.message_id);
  if (!message) return error_response(404, "not_found", "no such message");
  const DsConversation* home = mls_home(world, message->conversation_id);
  if (!home || !is_active_member(world, *home, caller.user_id, caller.device_id)) {
    return forbidden("not a member of the conversation");
  }
  const bool adding = path == core::kReactionAddPath;
  auto& reactions = message->reactions;
  auto entry = std::ranges::find(reactions, body.emoji, &core::ReactionWire::emoji);
  if (adding) {
    if (entry == reactions.end()) entry = reactions.insert(reactions.end(), core::ReactionWire{body.emoji, {}});
    if (std::ranges::find(entry->user_ids, caller.user_id) == entry->user_ids.end())
      entry->user_ids.push_back(caller.user_id);
  } else if (entry != reactions.end()) {
    std::erase(entry->user_ids, caller.user_id);
    if (entry->user_ids.empty()) reactions.erase(entry);
  }
  world.reaction_changes.push_back(nlohmann::ordered_json{{"path", path}, {"body", api::to_wire_json(body)}});
  return no_content();
}

Response reactions_add(const DsCaller& caller, const core::ReactionRequest& body, DsWorld& world) {
  return change_reaction(core::kReactionAddPath, caller, body, world);
}

Response reactions_remove(const DsCaller& caller, const core::ReactionRequest& body, DsWorld& world) {
  return change_reaction(core::kReactionRemovePath, caller, body, world);
}

// The sender proves the envelope is theirs with its delete token; without one only an
// admin of the owning group may delete. A deleted envelope stays as a tombstone, so a
// repeat succeeds; only an id never stored is unknown.
Response messages_delete(const DsCaller& caller, const core::MessageDeleteRequest& body, DsWorld& world) {
  if (body.actor_id.value_or(caller.user_id) != caller.user_id) return forbidden("actor_id is not the signing user");
  DsEnvelope* envelope = find_message_envelope(world, body.message_id);
  const bool seeded = world.messages.contains(body.message_id);
  if (!envelope && !seeded) return error_response(404, "not_found", "no such message");
  const std::string conversation = envelope ? envelope->conversation_id : world.messages.at(body.message_id).conversation_id;
  if (conversation != body.conversation_id) return error_response(404, "not_found", "no such message here");
  if (body.delete_token) {
    if (!envelope || !token_proves(*envelope, body.delete_token)) return forbidden("the delete token does not match");
  } else {
    const DsGroup* group = owning_group(world, conversation);
    if (!group || !is_group_admin(*group, caller.user_id)) return forbidden("only the sender or a group admin deletes");
  }
  world.message_deletes.push_back(api::to_wire_json(body));
  world.deleted_envelopes.insert(body.message_id);
  return no_content();
}

// Removes one reference; the object is collected when none is left.
void drop_reference(DsWorld& world, const std::string& content_hash, const std::string& message_id) {
  auto refs = world.attachment_refs.find(content_hash);
  if (refs == world.attachment_refs.end()) return;
  refs->second.erase(message_id);
  if (!refs->second.empty()) return;
  world.attachment_refs.erase(refs);
  world.collected_objects.push_back({{"content_hash", content_hash}});
}

// An edit of a message the caller posted, proved by the target's delete token, sealed at
// the group's head. A repeated envelope id replaces the earlier post of that edit and
// comes after it in the log, so members fetch the newest one.
Response messages_edit(const DsCaller& caller, const core::EditMessageRequest& body, DsWorld& world) {
  const DsConversation* home = mls_home(world, body.conversation_id);
  if (!home) return error_response(404, "not_found", "no such conversation");
  if (!is_active_member(world, *home, caller.user_id, caller.device_id)) {
    return forbidden("not a member of the conversation");
  }
  if (body.sender_id && *body.sender_id != caller.user_id) return forbidden("sender_id is not the signing user");
  DsEnvelope* target = find_message_envelope(world, body.target_message_id);
  if (!target || target->conversation_id != body.conversation_id) {
    return error_response(404, "not_found", "no such message");
  }
  if (world.deleted_envelopes.contains(body.target_message_id)) return error_response(410, "gone", "message deleted");
  if (auto poster = world.envelope_posters.find(target->id);
      poster != world.envelope_posters.end() && poster->second != caller.user_id) {
    return forbidden("only the sender edits a message");
  }
  if (target->delete_token_hash && !token_proves(*target, body.delete_token)) {
    return forbidden("the delete token does not match");
  }
  if (!is_lower_hex(body.ciphertext)) return bad_request("ciphertext is not lower-case hexadecimal");
  if (auto behind = epoch_behind_head(*home, body.generation, body.epoch)) {
    return json_response(409, api::to_wire_json(*behind));
  }
  DsEnvelopeLog& log = world.envelope_logs[body.conversation_id];
  std::erase_if(log.envelopes, [&](const DsEnvelope& e) { return e.id == body.envelope_id && e.kind == "edit"; });
  DsEnvelope envelope{.id = body.envelope_id,
                      .conversation_id = body.conversation_id,
                      .ciphertext = body.ciphertext,
                      .reply_to_id = std::nullopt,
                      .target_message_id = body.target_message_id,
                      .sent_at = body.sent_at,
                      .kind = "edit",
                      .seq = ++log.last_seq,
                      .arrival = world.next_arrival++,
                      .generation = body.generation,
                      .epoch = body.epoch};
  log.envelopes.push_back(envelope);
  world.envelope_posters[envelope.id] = caller.user_id;
  return json_response(200, {{"id", envelope.id}, {"seq", envelope.seq}});
}

// A reference is registered by the message's sender (proved by its token) or, without a
// message, by the uploader alone, once the object store holds what it names.
Response attachments_register(const DsCaller&, const core::AttachmentRegisterRequest& body, ServerState& state) {
  DsWorld& world = state.ds;
  if (body.content_hash.empty() || body.r2_key.empty()) return bad_request("content_hash and r2_key are required");
  if (!body.message_id) {
    // The key is named by the hash; any other pairing would let a claim answer "stored" for
    // bytes the store does not hold.
    if (body.r2_key != "media/" + body.content_hash + ".enc") {
      return bad_request("r2_key must be \"media/\" + content_hash + \".enc\"");
    }
    if (!store_holds(state.state_dir, body.r2_key)) return bad_request("the object store does not hold that key");
    world.attachment_registers.push_back(core::attachment_register_json(body));
    world.registered_objects[body.content_hash] = body.r2_key;
    // Each registration starts the grace again; an object stored anew after a collection is
    // readable again.
    world.registered_at[body.content_hash] =
        std::chrono::duration_cast<std::chrono::seconds>(state.clock.now().time_since_epoch()).count();
    std::erase_if(world.collected_objects,
                  [&](const ordered_json& entry) { return entry.value("content_hash", "") == body.content_hash; });
    return no_content();
  }
  world.attachment_registers.push_back(core::attachment_register_json(body));
  DsEnvelope* envelope = find_message_envelope(world, *body.message_id);
  if (!envelope) return error_response(404, "not_found", "no such message");
  if (envelope->delete_token_hash && !token_proves(*envelope, body.delete_token)) {
    return forbidden("the delete token does not match");
  }
  world.attachment_refs[body.content_hash].insert(*body.message_id);
  return no_content();
}

Response attachments_release(const DsCaller&, const core::AttachmentReleaseRequest& body, DsWorld& world) {
  DsEnvelope* envelope = find_message_envelope(world, body.message_id);
  if (!envelope) return error_response(404, "not_found", "no such message");
  if (!token_proves(*envelope, body.delete_token)) return forbidden("the delete token does not match");
  world.attachment_releases.push_back(api::to_wire_json(body));
  drop_reference(world, body.content_hash, body.message_id);
  return no_content();
}

// A message's delete drops its reference; a vault's (no message id) hands the object back,
// which is collected only while no vault entry of anyone and no message names it.
Response attachments_delete(const DsCaller&, const core::AttachmentDeleteRequest& body, ServerState& state) {
  DsWorld& world = state.ds;
  world.attachment_deletes.push_back(api::to_wire_json(body));
  if (body.message_id) {
    drop_reference(world, body.content_hash, *body.message_id);
    return no_content();
  }
  const bool named = vault_names_hash(world, body.content_hash) || world.attachment_refs.contains(body.content_hash);
  if (named || body.content_hash.empty()) return no_content();
  const bool collected_before = std::ranges::any_of(world.collected_objects, [&](const ordered_json& entry) {
    return entry.value("content_hash", "") == body.content_hash;
  });
  if (!collected_before) world.collected_objects.push_back({{"content_hash", body.content_hash}});
  if (auto file = object_file(state.state_dir, kStoreBucket, "media/" + body.content_hash + ".enc")) {
    std::error_code ignored;
    std::filesystem::remove(*file, ignored);
  }
  return no_content();
}

// A sealed envelope from a member's active device, its ciphertext as lower-case hex. A
// repeated id answers as the first post did and keeps the first; an envelope sealed below
// the commit log's head is refused with that head, so the sender catches up and re-seals.
Response messages_send(const DsCaller& caller, const core::SendEnvelopeRequest& body, DsWorld& world) {
  const DsConversation* home = mls_home(world, body.conversation_id);
  if (!home) return error_response(404, "not_found", "no such conversation");
  if (!is_active_member(world, *home, caller.user_id, caller.device_id)) {
    return forbidden("not a member of the conversation");
  }
  if (body.sender_id && *body.sender_id != core::kSealedSender && *body.sender_id != caller.user_id) {
    return forbidden("sender_id is neither sealed nor the signing user");
  }
  if (!is_lower_hex(body.ciphertext)) return bad_request("ciphertext is not lower-case hexadecimal");
  if (auto holder = world.envelope_ids.log_holding(world.envelope_logs, body.id)) {
    if (*holder != body.conversation_id)
      return error_response(422, "id_taken", "the envelope id is another conversation's");
    return json_response(200, {{"id", body.id}, {"duplicate", true}});
  }
  if (body.generation && body.epoch) {
    if (auto behind = epoch_behind_head(*home, *body.generation, *body.epoch)) {
      return json_response(409, api::to_wire_json(*behind));
    }
  }
  DsEnvelopeLog& log = world.envelope_logs[body.conversation_id];
  log.conversation_id = body.conversation_id;
  DsEnvelope envelope{.id = body.id,
                      .conversation_id = body.conversation_id,
                      .ciphertext = body.ciphertext,
                      .reply_to_id = body.reply_to_id,
                      .target_message_id = std::nullopt,
                      .sent_at = body.sent_at,
                      .kind = "message",
                      .seq = ++log.last_seq,
                      .arrival = world.next_arrival++,
                      .generation = body.generation,
                      .epoch = body.epoch,
                      .delete_token_hash = body.delete_token_hash,
                      .push_to = body.push_to,
                      .push_mentions = body.push_mentions};
  // Moved in: the ciphertext is most of the request.
  const DsEnvelope& posted = log.envelopes.emplace_back(std::move(envelope));
  world.envelope_posters[posted.id] = caller.user_id;
  Response answer = json_response(200, {{"id", posted.id}, {"seq", posted.seq}, {"arrival", posted.arrival}});
  answer.envelopes_posted_to = body.conversation_id;
  return answer;
}

// Moves the signing device's cursor of a conversation it reads forward; never back, and
// never past the last envelope the log holds.
Response watermarks_advance(const DsCaller& caller, const core::WatermarkAdvance& body, DsWorld& world) {
  if (body.user_id != caller.user_id) return forbidden("user_id is not the signing user");
  if (body.device_id != caller.device_id) return forbidden("device_id is not the signing device");
  const DsConversation* home = mls_home(world, body.conversation_id);
  if (!home) return error_response(404, "not_found", "no such conversation");
  if (!is_active_member(world, *home, caller.user_id, caller.device_id)) {
    return forbidden("not a member of the conversation");
  }
  const std::int64_t head = envelope_log_head(world, body.conversation_id);
  if (body.last_seq.value_or(0) > head) {
    return bad_request(fmt::format("last_seq {} is past the head {} of conversation {}", *body.last_seq, head,
                                   body.conversation_id));
  }
  const std::int64_t last_seq = advance_device_cursor(world, caller.user_id, caller.device_id, body.conversation_id, body.last_seq.value_or(0),
                                                      body.last_fetched_at);
  return json_response(200, {{"conversation_id", body.conversation_id}, {"last_seq", last_seq}});
}

}  // namespace

void register_message_routes(RouteTable& routes) {
  routes.add("POST", "/v1/messages/lookup", signed_route(messages_lookup));
  routes.add("POST", "/v1/messages/delete", signed_route(messages_delete));
  routes.add("POST", std::string(core::kReactionAddPath), signed_route(reactions_add));
  routes.add("POST", std::string(core::kReactionRemovePath), signed_route(reactions_remove));
  routes.add("POST", "/v1/attachments/delete", signed_route(attachments_delete));
  routes.add("POST", std::string(core::kEditMessagePath), signed_route(messages_edit));
  routes.add("POST", std::string(core::kAttachmentRegisterPath), signed_route(attachments_register));
  routes.add("POST", std::string(core::kAttachmentReleasePath), signed_route(attachments_release));
  routes.add("POST", std::string(core::kSendMessagePath), signed_route(messages_send));
  routes.add("POST", std::string(core::kWatermarkAdvancePath), signed_route(watermarks_advance));
}

}  // namespace venlox::testbed
