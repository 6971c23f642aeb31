/*
 * Turns application bytes into an encrypted MLS message: the content is framed and signed, sealed
 * under the current epoch's secrets, and the moved sender ratchet is stored before the message is
 * handed back. A message therefore leaves only once its ratchet step is in storage.
 */
#include "grovekit/application_message.hpp"

#include <algorithm>
#include <cstdint>

#include "grovekit/persistence.hpp"
#include "message_protection.hpp"

namespace grovekit {

std::expected<MlsMessage, CreateMessageError> create_message(MlsGroup& group, StorageProvider& storage,
                                                             const Signer& signer, ByteView application_data) {
  using E = CreateMessageError;
  if (!group.is_active())
    return std::unexpected(E{E::Kind::GroupState, std::string(GroupUseError::text(GroupUseError::UseAfterEviction))});
  // No application data goes out while proposals wait for a commit.
  if (!group.pending_proposals.empty())
    return std::unexpected(
        E{E::Kind::GroupState, std::string(GroupUseError::text(GroupUseError::PendingProposalsExist))});

  auto content = frame_and_sign_content(WireFormat::PrivateMessage, group.aad, Sender::member(group.own_leaf_index),
                                        ContentBody(ApplicationData{Bytes(application_data.begin(), application_data.end())}),
                                        group.public_group.group_context, signer);
  if (!content) return std::unexpected(E{E::Kind::Framing, content.error().message()});
  // A larger configured size saturates instead of wrapping: 2^32 + 5 gives 4294967295, not 5.
  const auto padding = static_cast<std::uint32_t>(std::min<std::uint64_t>(group.join_config.padding_size, UINT32_MAX));
  // The ratchet moves in the group's live secrets, so a storage failure below returns no message
  // but leaves the ratchet advanced in memory.
  auto sealed = encrypt_private_message(*content, group.ciphersuite(), group.message_secrets_store.message_secrets, padding);
  if (!sealed) return std::unexpected(E{E::Kind::Framing, sealed.error().message()});

  // A send moves only the current epoch's own ratchet: its row is written, not the store's,
  // which carries every kept past epoch (megabytes each in a large group).
  auto stored = run_as_unit(
      storage,
      [&]() -> StorageResult<void> {
        return write_moved_sender_ratchets(storage, group.group_id(), group.message_secrets_store.message_secrets,
                                           group.own_leaf_index);
      },
      provider_error);
  if (!stored) return std::unexpected(E{E::Kind::Storage, stored.error().text()});
  group.message_secrets_store.message_secrets.secret_tree.mark_saved();
  // The additional data belongs to one message; after an error it stays set for the next attempt.
  group.aad.clear();
  return MlsMessage{group.public_group.group_context.version, std::move(*sealed)};
}

}  // namespace grovekit
