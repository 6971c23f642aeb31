/*
 * Converts the scope of an attachment key between its variant type and a JSON object whose "kind"
 * says which variant it is. Reading takes two passes over the same object: the first picks out the
 * tag, and the second, needed for a conversation alone, reads the fields that belong to it.
 * Writing goes through the same records, so the names of the fields are declared in one place.
 */
#include "venlox/engine/attachments/key_scope.hpp"

#include "venlox/api/wire_record.hpp"

namespace venlox::engine::attachments {

namespace {

// The tag alone; the rest of the object is read by the variant's own record.
struct KeyScopeTag {
  std::string kind;
};
constexpr api::WireField<KeyScopeTag> kKeyScopeTagFields[] = {api::field<&KeyScopeTag::kind>("kind")};
constexpr api::WireRecord<KeyScopeTag> kKeyScopeTag{"internally tagged enum AttachmentKeyScope", kKeyScopeTagFields,
                                                    api::WireForms::object};

// "kind" is declared here too, so that a repeated tag is refused by this reader as well.
struct ConversationScopeFields {
  std::string kind;
  std::string conversation_id;
  std::uint64_t key_version = 0;
};
constexpr api::WireField<ConversationScopeFields> kConversationScopeFields[] = {
    api::field<&ConversationScopeFields::kind>("kind"),
    api::field<&ConversationScopeFields::conversation_id>("conversation_id"),
    api::field<&ConversationScopeFields::key_version>("key_version")};
constexpr api::WireRecord<ConversationScopeFields> kConversationScope{
    "struct variant AttachmentKeyScope::Conversation", kConversationScopeFields, api::WireForms::object};

// Found by argument-dependent lookup, so beside the records.
const api::WireRecord<KeyScopeTag>& wire_record(std::type_identity<KeyScopeTag>) { return kKeyScopeTag; }
const api::WireRecord<ConversationScopeFields>& wire_record(std::type_identity<ConversationScopeFields>) {
  return kConversationScope;
}

}  // namespace

// A new kind of scope needs a branch here, its name in the error text below and a branch in
// attachment_key_scope_json.
std::expected<AttachmentKeyScope, api::JsonError> read_attachment_key_scope(const api::JsonValue& value) {
  // This record declares only "kind" yet also reads conversation objects, so it has to put up with
  // keys it does not know.
  auto tag = api::read_wire<KeyScopeTag>(value);
  if (!tag) return std::unexpected(api::JsonError{tag.error().message});
  // Vault and content scopes carry no data, so the tag settles them and nothing else in the object
  // is looked at.
  if (tag->kind == "vault") return VaultKeyScope{};
  if (tag->kind == "content") return ContentKeyScope{};
  if (tag->kind != "conversation") {
    return std::unexpected(api::JsonError{"unknown variant `" + tag->kind +
                                          "`, expected one of `conversation`, `vault`, `content`"});
  }
  // Starts again from the whole object, now with the conversation id and key version declared.
  auto fields = api::read_wire<ConversationScopeFields>(value);
  if (!fields) return std::unexpected(api::JsonError{fields.error().message});
  return ConversationKeyScope{.conversation_id = std::move(fields->conversation_id),
                              .key_version = fields->key_version};
}

api::ordered_json attachment_key_scope_json(const AttachmentKeyScope& scope) {
  // Written through the same records the reader takes it apart with.
  if (const auto* conversation = std::get_if<ConversationKeyScope>(&scope)) {
    return api::to_wire_json(ConversationScopeFields{.kind = "conversation",
                                                     .conversation_id = conversation->conversation_id,
                                                     .key_version = conversation->key_version});
  }
  // Whatever is neither a conversation nor a vault is written as "content", so a further variant
  // would silently take that name if it were not handled before this line.
  return api::to_wire_json(KeyScopeTag{.kind = std::holds_alternative<VaultKeyScope>(scope) ? "vault" : "content"});
}

}  // namespace venlox::engine::attachments
