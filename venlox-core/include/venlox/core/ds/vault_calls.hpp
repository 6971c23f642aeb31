#pragma once
// The delivery service's side of the vault: each user's notes to self, stored as sealed
// blobs the service never opens, saved and deleted by id and read back whole.
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/ds/typed_call.hpp"

namespace venlox::core {

inline constexpr std::string_view kVaultReadPath = "/v1/read/vault";
inline constexpr std::string_view kVaultSavePath = "/v1/vault/save";
inline constexpr std::string_view kVaultDeletePath = "/v1/vault/delete";

struct VaultReadRequest {
  std::string user_id;
};

// One save; the service keeps the first created_at of an id and sets its own updated_at.
struct VaultSaveRequest {
  std::string id;
  std::string user_id;
  std::string nonce;  // standard base64 of the 12-byte nonce
  std::string blob;   // standard base64 of the ciphertext and its tag
  std::string created_at;
  std::vector<std::string> attachment_hashes;
};

struct VaultDeleteRequest {
  std::string id;
  std::string user_id;
};

struct StoredVaultMessage {
  std::string id;
  std::string nonce;
  std::string blob;
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const StoredVaultMessage&, const StoredVaultMessage&) = default;
};

struct VaultMessagesResponse {
  std::vector<StoredVaultMessage> messages;
};

const api::WireRecord<VaultReadRequest>& wire_record(std::type_identity<VaultReadRequest>);
const api::WireRecord<VaultSaveRequest>& wire_record(std::type_identity<VaultSaveRequest>);
const api::WireRecord<VaultDeleteRequest>& wire_record(std::type_identity<VaultDeleteRequest>);
const api::WireRecord<StoredVaultMessage>& wire_record(std::type_identity<StoredVaultMessage>);
const api::WireRecord<VaultMessagesResponse>& wire_record(std::type_identity<VaultMessagesResponse>);

// Compact JSON, keys in declared order.
std::string write_vault_save_request(const VaultSaveRequest& request);

// The stored entries of a read answer, or the decode error of the read path.
CoreResult<std::vector<StoredVaultMessage>> decode_vault_messages_response(std::string_view body);

// POST /v1/read/vault: the user's stored entries in the service's order.
asio::awaitable<CoreResult<std::vector<StoredVaultMessage>>> ds_read_vault(std::shared_ptr<AppState> state,
                                                                           VaultReadRequest request);
// POST /v1/vault/save and /v1/vault/delete: any 2xx is success, its body unread; another
// status is the status error carrying the body's text.
asio::awaitable<CoreResult<void>> ds_save_vault_blob(std::shared_ptr<AppState> state, VaultSaveRequest request);
asio::awaitable<CoreResult<void>> ds_delete_vault_entry(std::shared_ptr<AppState> state, VaultDeleteRequest request);

}  // namespace venlox::core
