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
// something, as [index, value]. The sender ratchets are kept either inside it (as older
// builds wrote it, and as a fresh epoch's tree with no ratchets yet reads either way) or
// each leaf's in a row of its own, which "ratchet_rows" then names: a message moves one
// sender's ratchet, and opening or sending it then writes only that sender's row.
enum class RatchetPlace : bool { InTree, OwnRows };
struct CompactSecretTree {
  Bytes serialized_context;
  SecretTree::Parts parts;
  std::vector<LeafNodeIndex> ratchet_rows;  // the leaves whose ratchets are in their own rows
};
JsonResult<Secret> write_compact_secret_tree_text(const MessageSecrets& s, RatchetPlace place);
JsonResult<CompactSecretTree> read_compact_secret_tree_text(std::string_view text);

// One leaf's ratchets in their own row, with the epoch they belong to:
// {"epoch":7,"handshake":<ratchet or null>,"application":<ratchet or null>}.
struct StoredSenderRatchets {
  std::uint64_t epoch = 0;
  std::optional<SenderRatchet> handshake;
  std::optional<SenderRatchet> application;
};
JsonResult<Secret> write_sender_ratchets_text(std::uint64_t epoch, const SecretTree& t, LeafNodeIndex leaf);
JsonResult<StoredSenderRatchets> read_sender_ratchets_text(std::string_view text);

// The epoch of a serialized group context (0 for one too short to hold it).
std::uint64_t context_epoch(ByteView serialized_context);
// The row labels of the compact tree and of the leaves' ratchet rows of the epoch whose
// serialized context this is.
std::string_view current_secret_tree_label(ByteView serialized_context);
std::string_view sender_ratchets_label(ByteView serialized_context);

}  // namespace grovekit
