#pragma once
// Which key opens an attachment object when it is read back: a conversation's file key ring
// at one version, the user's vault files key, or none stored at all (a content-keyed object,
// whose key follows from its plaintext digest). The page sends it as a JSON object tagged by
// "kind"; the reader is strict, so a scope that does not say exactly which key is refused
// before anything is fetched.
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "venlox/api/json.hpp"

namespace venlox::engine::attachments {

struct ConversationKeyScope {
  std::string conversation_id;
  std::uint64_t key_version = 0;
  friend bool operator==(const ConversationKeyScope&, const ConversationKeyScope&) = default;
};
struct VaultKeyScope {
  friend bool operator==(const VaultKeyScope&, const VaultKeyScope&) = default;
};
struct ContentKeyScope {
  friend bool operator==(const ContentKeyScope&, const ContentKeyScope&) = default;
};
using AttachmentKeyScope = std::variant<ConversationKeyScope, VaultKeyScope, ContentKeyScope>;

// {"kind": "conversation", "conversation_id": text, "key_version": non-negative integer},
// {"kind": "vault"} or {"kind": "content"}; members a kind does not know are ignored. A
// missing or unknown kind, a missing or mistyped field, a negative or fractional version and
// a repeated member are refused with the JSON reader's message, naming the member.
std::expected<AttachmentKeyScope, api::JsonError> read_attachment_key_scope(const api::JsonValue& value);

// The JSON form above.
api::ordered_json attachment_key_scope_json(const AttachmentKeyScope& scope);

}  // namespace venlox::engine::attachments
