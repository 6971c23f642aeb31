/*
 * Reads, saves and deletes a user's vault entries on the DS. The records describe the JSON, and
 * each call builds its body from them with api::to_wire_json. Reading goes through
 * ds_typed_read_text and decode_vault_messages_response, which unwraps the list of stored
 * messages. Saving and deleting use ds_post_only and report success by status alone. The nonce and
 * blob of an entry are passed along without being interpreted.
 */
#include "venlox/core/ds/vault_calls.hpp"

namespace venlox::core {

namespace {

using api::field;
using api::WireField;

constexpr WireField<VaultReadRequest> kVaultReadFields[] = {field<&VaultReadRequest::user_id>("user_id")};
constexpr api::WireRecord<VaultReadRequest> kVaultRead{"struct VaultReadRequest", kVaultReadFields};

// The whole entry travels in one request: its id, owner, nonce, blob and creation time, along with
// the hashes of its attachments.
constexpr WireField<VaultSaveRequest> kVaultSaveFields[] = {
    field<&VaultSaveRequest::id>("id"),
    field<&VaultSaveRequest::user_id>("user_id"),
    field<&VaultSaveRequest::nonce>("nonce"),
    field<&VaultSaveRequest::blob>("blob"),
    field<&VaultSaveRequest::created_at>("created_at"),
    field<&VaultSaveRequest::attachment_hashes>("attachment_hashes")};
constexpr api::WireRecord<VaultSaveRequest> kVaultSave{"struct VaultSaveRequest", kVaultSaveFields};

constexpr WireField<VaultDeleteRequest> kVaultDeleteFields[] = {field<&VaultDeleteRequest::id>("id"),
                                                                field<&VaultDeleteRequest::user_id>("user_id")};
constexpr api::WireRecord<VaultDeleteRequest> kVaultDelete{"struct VaultDeleteRequest", kVaultDeleteFields};

// A stored entry differs from a save request: it has updated_at, but carries neither user_id nor
// attachment_hashes, so those can't be recovered from a read.
constexpr WireField<StoredVaultMessage> kStoredVaultFields[] = {
    field<&StoredVaultMessage::id>("id"), field<&StoredVaultMessage::nonce>("nonce"),
    field<&StoredVaultMessage::blob>("blob"), field<&StoredVaultMessage::created_at>("created_at"),
    field<&StoredVaultMessage::updated_at>("updated_at")};
constexpr api::WireRecord<StoredVaultMessage> kStoredVault{"struct StoredVaultMessage", kStoredVaultFields};

// The messages key has no default for when it is absent, so an empty vault is expected as an empty
// list and not as a missing key.
constexpr WireField<VaultMessagesResponse> kVaultMessagesFields[] = {
    field<&VaultMessagesResponse::messages>("messages")};
constexpr api::WireRecord<VaultMessagesResponse> kVaultMessages{"struct VaultMessagesResponse", kVaultMessagesFields};

}  // namespace

const api::WireRecord<VaultReadRequest>& wire_record(std::type_identity<VaultReadRequest>) { return kVaultRead; }
const api::WireRecord<VaultSaveRequest>& wire_record(std::type_identity<VaultSaveRequest>) { return kVaultSave; }
const api::WireRecord<VaultDeleteRequest>& wire_record(std::type_identity<VaultDeleteRequest>) { return kVaultDelete; }
const api::WireRecord<StoredVaultMessage>& wire_record(std::type_identity<StoredVaultMessage>) { return kStoredVault; }
const api::WireRecord<VaultMessagesResponse>& wire_record(std::type_identity<VaultMessagesResponse>) {
  return kVaultMessages;
}

// Serialises through the same record as ds_save_vault_blob but returns the text directly, without
// sending anything.
std::string write_vault_save_request(const VaultSaveRequest& request) { return api::to_wire_json(request).dump(); }

// Works on text alone, with no state or network, so it can be called on a body from elsewhere. The
// path is passed for the decoder's use. The list is moved out of the decoded wrapper, which would
// otherwise be copied.
CoreResult<std::vector<StoredVaultMessage>> decode_vault_messages_response(std::string_view body) {
  auto decoded = decode_record<VaultMessagesResponse>(kVaultReadPath, body);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::move(decoded->messages);
}

// A transport or status error returns before decoding, so the decoder sees just the text of a
// successful answer. Entries keep the order in which the answer lists them.
asio::awaitable<CoreResult<std::vector<StoredVaultMessage>>> ds_read_vault(std::shared_ptr<AppState> state,
                                                                           VaultReadRequest request) {
  auto read_call = ds_typed_read_text(state, std::string(kVaultReadPath), RequestClass::Read, api::to_wire_json(request));
  auto text = co_await std::move(read_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return decode_vault_messages_response(*text);
}

asio::awaitable<CoreResult<void>> ds_save_vault_blob(std::shared_ptr<AppState> state, VaultSaveRequest request) {
  // A save names its id, so a repeat stores the same entry once.
  auto post_call =
      ds_post_only(state, std::string(kVaultSavePath), RequestClass::RepeatableWrite, api::to_wire_json(request));
  co_return co_await std::move(post_call);
}

// A delete also names its id, so repeating it aims at the same entry and can't remove a different
// one. That is what lets it share the RepeatableWrite class with the save.
asio::awaitable<CoreResult<void>> ds_delete_vault_entry(std::shared_ptr<AppState> state, VaultDeleteRequest request) {
  auto post_call =
      ds_post_only(state, std::string(kVaultDeletePath), RequestClass::RepeatableWrite, api::to_wire_json(request));
  // The result of ds_post_only is passed on as it is, error included.
  co_return co_await std::move(post_call);
}

}  // namespace venlox::core
