#pragma once
// Stored forms of a group's key material: the epoch secrets kept for the current epoch,
// an epoch's message secrets with its secret tree and sender ratchets, and the store of
// past epochs kept for late messages. The texts hold secrets, so the writers return
// them in wiped-on-release buffers, and a failed read zeroes what it had read.
#include <cstdint>
#include <optional>
#include <vector>

#include "grovekit/key_schedule.hpp"
#include "grovekit/secret_tree.hpp"
#include "grovekit/signature.hpp"
#include "grovekit/stored_json.hpp"

namespace grovekit {

// One member of a kept past epoch, for checking the senders of its late messages.
struct StoredMember {
  LeafNodeIndex index = 0;
  Credential credential;
  Bytes encryption_key;
  Bytes signature_key;
  friend bool operator==(const StoredMember&, const StoredMember&) = default;
};

// A kept past epoch: its number, message secrets and members in leaf order.
struct StoredEpochTree {
  std::uint64_t epoch = 0;
  MessageSecrets message_secrets;
  std::vector<StoredMember> leaves;
};

// The value under "MessageSecrets": at most max_epochs past epochs (oldest first) and
// the current epoch's message secrets.
struct StoredMessageSecretsStore {
  std::uint64_t max_epochs = 0;
  std::vector<StoredEpochTree> past_epoch_trees;
  MessageSecrets message_secrets;
};

// The number stored for the policy that keeps every past epoch.
inline constexpr std::uint64_t kKeepAllMaxEpochs = 9223372036854775807ULL;

void write_group_epoch_secrets_json(JsonOut& out, const GroupEpochSecrets& s);
JsonResult<GroupEpochSecrets> read_group_epoch_secrets_json(JsonIn& in);
void write_message_secrets_json(JsonOut& out, const MessageSecrets& s);
JsonResult<MessageSecrets> read_message_secrets_json(JsonIn& in);
void write_message_secrets_store_json(JsonOut& out, const StoredMessageSecretsStore& s);
JsonResult<StoredMessageSecretsStore> read_message_secrets_store_json(JsonIn& in);
// A `ResumptionPskSecret`: {"secret":{"value":{"vec":[...]}}}.
void write_resumption_psk_secret_json(JsonOut& out, const Secret& s);
JsonResult<Secret> read_resumption_psk_secret_json(JsonIn& in);

// Whole stored texts ("EpochSecrets" and "MessageSecrets").
JsonResult<Secret> write_group_epoch_secrets_text(const GroupEpochSecrets& s);
JsonResult<GroupEpochSecrets> read_group_epoch_secrets_text(std::string_view text);
JsonResult<Secret> write_message_secrets_store_text(const StoredMessageSecretsStore& s);
JsonResult<StoredMessageSecretsStore> read_message_secrets_store_text(std::string_view text);

}  // namespace grovekit
