/*
 * Fetches the conversations that the directory lists for a user, as group ids and direct-message
 * ids. The request and the response each have a field table, and ds_read_record uses the response
 * type to turn the server's answer into a struct.
 */
#include "venlox/core/ds/directory_conversations_call.hpp"

#include "venlox/core/ds/mls_state_calls.hpp"

namespace venlox::core {

namespace {

using api::field;
using api::WireField;

constexpr WireField<DirectoryConversationsRequest> kDirectoryConversationsRequestFields[] = {
    field<&DirectoryConversationsRequest::user_id>("user_id"),
    field<&DirectoryConversationsRequest::dm_with_user_id>("dm_with_user_id")};
constexpr api::WireRecord<DirectoryConversationsRequest> kDirectoryConversationsRequest{"struct DirectoryConversationsRequest",
                                                                  kDirectoryConversationsRequestFields};

constexpr WireField<DirectoryConversationsResponse> kDirectoryConversationsResponseFields[] = {
    field<&DirectoryConversationsResponse::group_ids>("group_ids"),
    field<&DirectoryConversationsResponse::dm_ids>("dm_ids"),
    field<&DirectoryConversationsResponse::dm_with>("dm_with")};
constexpr api::WireRecord<DirectoryConversationsResponse> kDirectoryConversationsResponse{"struct DirectoryConversationsResponse",
                                                                    kDirectoryConversationsResponseFields};

}  // namespace

// The empty type_identity argument picks the record at compile time, so generic code can ask for
// the wire form of a type without naming the constant.
const api::WireRecord<DirectoryConversationsRequest>& wire_record(std::type_identity<DirectoryConversationsRequest>) {
  return kDirectoryConversationsRequest;
}
const api::WireRecord<DirectoryConversationsResponse>& wire_record(
    std::type_identity<DirectoryConversationsResponse>) {
  return kDirectoryConversationsResponse;
}

// Sent as a read, in contrast to calls that change server state. Failures from sending or decoding
// come back in the CoreResult, passed on unchanged.
asio::awaitable<CoreResult<DirectoryConversationsResponse>> ds_directory_conversations(
    std::shared_ptr<AppState> state, DirectoryConversationsRequest request) {
  auto read_call = ds_read_record<DirectoryConversationsResponse>(state, std::string(kDirectoryConversationsPath),
                                                                  RequestClass::Read, api::to_wire_json(request));
  co_return co_await std::move(read_call);
}

}  // namespace venlox::core
