#pragma once
// Stored forms of a group's key material: the epoch secrets kept for the current epoch,
// an epoch's message secrets with its secret tree and sender ratchets, and the store of
// past epochs kept for late messages. The texts hold secrets, so the writers return
// them in wiped-on-release buffers, and a failed read zeroes what it had read.
#include <cstdint>
#include <optional>
#include <vector>

#include "grovekit/group.hpp"
#include "grovekit/key_schedule.hpp"
#include "grovekit/secret_tree.hpp"
#include "grovekit/signature.hpp"
#include "grovekit/stored_json.hpp"

namespace grovekit {

// The number stored for the policy that keeps every past epoch.
inline constexpr std::uint64_t kKeepAllMaxEpochs = 9223372036854775807ULL;

void write_group_epoch_secrets_json(JsonOut& out, const GroupEpochSecrets& s);
JsonResult<GroupEpochSecrets> read_group_epoch_secrets_json(JsonIn& in);
void write_message_secrets_json(JsonOut& out, const MessageSecrets& s);
JsonResult<MessageSecrets> read_message_secrets_json(JsonIn& in);
void write_message_secrets_store_json(JsonOut& out, const MessageSecretsStore& s);
JsonResult<MessageSecretsStore> read_message_secrets_store_json(JsonIn& in);
// A `ResumptionPskSecret`: {"secret":{"value":{"vec":[...]}}}.
void write_resumption_psk_secret_json(JsonOut& out, const Secret& s);
JsonResult<Secret> read_resumption_psk_secret_json(JsonIn& in);

// Whole stored texts ("EpochSecrets" and "MessageSecrets").
JsonResult<Secret> write_group_epoch_secrets_text(const GroupEpochSecrets& s);
JsonResult<GroupEpochSecrets> read_group_epoch_secrets_text(std::string_view text);
JsonResult<Secret> write_message_secrets_store_text(const MessageSecretsStore& s);
JsonResult<MessageSecretsStore> read_message_secrets_store_text(std::string_view text);

// The current epoch's secret tree in its compact form: beside the epoch's serialized
// context, each of the tree's lists as its length and only the entries that hold
// something, as [index, value]. Writing it costs what the tree holds, not the group's
// size, which is why opening or sending a message writes this instead of the whole store.
struct CompactSecretTree {
  Bytes serialized_context;
  SecretTree tree;
};
JsonResult<Secret> write_compact_secret_tree_text(const MessageSecrets& s);
JsonResult<CompactSecretTree> read_compact_secret_tree_text(std::string_view text);
// The row label of the compact tree of the epoch whose serialized context this is.
std::string_view current_secret_tree_label(ByteView serialized_context);

}  // namespace grovekit
