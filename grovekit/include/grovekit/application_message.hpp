#pragma once
// Sealing application data as a PrivateMessage of the group's current epoch with this
// member's next application key. The advanced sending ratchet reaches storage before the
// message is handed out, so a crash after the message left can never make the member seal
// a second message with the same key.
#include <string>

#include "grovekit/framing.hpp"
#include "grovekit/group.hpp"
#include "grovekit/signature.hpp"
#include "grovekit/storage.hpp"

namespace grovekit {

struct CreateMessageError {
  enum class Kind : std::uint8_t { GroupState, Framing, Storage } kind;
  std::string text;
  std::string message() const { return text; }
};

// Refuses an inactive group ("Tried to use a group after being evicted from it.") and one
// holding received proposals ("Can't create message because a pending proposal exists.").
// On a storage failure no message is returned; the group in memory keeps the advanced
// ratchet (it moved forward only, so no key is ever used twice).
std::expected<MlsMessage, CreateMessageError> create_message(MlsGroup& group, StorageProvider& storage,
                                                             const Signer& signer, ByteView application_data);

}  // namespace grovekit
