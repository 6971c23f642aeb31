/*
 * Looks up users in the directory service: a request record is turned into JSON, posted to one
 * path, and the answer text decoded into a DirectoryUsersResponse. ds_read_directory_users does
 * the full exchange, and read_directory_users is the narrower form that returns just the users.
 * Errors from the call or the decoding travel up unchanged in the CoreResult.
 */
#include "venlox/core/ds/directory_users.hpp"

namespace venlox::core {

namespace {
constexpr std::string_view kDirectoryUsersPath = "/v1/directory/users";

using api::Absent;
using api::WireField;
using api::WireForms;
using api::field;

// identifier is the one entry without or_default; read_directory_users treats it as an optional,
// and an unset one means no lookup by identifier.
constexpr WireField<DirectoryUsersRequest> kDirectoryUsersRequestFields[] = {
    field<&DirectoryUsersRequest::user_ids>("user_ids", Absent::or_default),
    field<&DirectoryUsersRequest::identifier>("identifier"),
    field<&DirectoryUsersRequest::block_check>("block_check", Absent::or_default)};
constexpr api::WireRecord<DirectoryUsersRequest> kDirectoryUsersRequest{"struct DirectoryUsersRequest", kDirectoryUsersRequestFields};

constexpr WireField<UserWire> kUserFields[] = {
    field<&UserWire::id>("id"), field<&UserWire::username>("username"),
    field<&UserWire::preferred_name>("preferred_name"), field<&UserWire::avatar_url>("avatar_url"),
    field<&UserWire::is_bot>("is_bot", Absent::or_default)};
constexpr api::WireRecord<UserWire> kUser{"struct UserWire", kUserFields, WireForms::object_or_array};

constexpr WireField<DirectoryUsersResponse> kDirectoryUsersResponseFields[] = {
    field<&DirectoryUsersResponse::users>("users"),
    field<&DirectoryUsersResponse::blocked>("blocked", Absent::or_default)};
constexpr api::WireRecord<DirectoryUsersResponse> kDirectoryUsersResponse{"struct DirectoryUsersResponse", kDirectoryUsersResponseFields,
                                                            WireForms::object_or_array};
}  // namespace

const api::WireRecord<DirectoryUsersRequest>& wire_record(std::type_identity<DirectoryUsersRequest>) { return kDirectoryUsersRequest; }
const api::WireRecord<UserWire>& wire_record(std::type_identity<UserWire>) { return kUser; }
const api::WireRecord<DirectoryUsersResponse>& wire_record(std::type_identity<DirectoryUsersResponse>) {
  return kDirectoryUsersResponse;
}

api::ordered_json to_json(const DirectoryUsersRequest& request) { return api::to_wire_json(request); }

// Has the shape decode_answer is given as its reader below: failure is signalled through the flag,
// so the returned record counts only when failed was not raised.
DirectoryUsersResponse read_directory_users_response(const api::JsonValue& value, bool& failed) {
  return read_answer_record<DirectoryUsersResponse>(value, failed);
}

asio::awaitable<CoreResult<DirectoryUsersResponse>> ds_read_directory_users(std::shared_ptr<AppState> state,
                                                                             DirectoryUsersRequest request) {
  const std::string path(kDirectoryUsersPath);
  api::ordered_json body = to_json(request);
  // The Write class is the one for which send_prepared_ds_post keeps no copy to resend, although
  // this call only reads.
  auto ds_typed_read_text_call = ds_typed_read_text(state, path, RequestClass::Write, std::move(body));
  auto text = co_await std::move(ds_typed_read_text_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return decode_answer<DirectoryUsersResponse>(kDirectoryUsersPath, *text, read_directory_users_response);
}

asio::awaitable<CoreResult<std::vector<UserWire>>> read_directory_users(std::shared_ptr<AppState> state,
                                                                         std::vector<std::string> user_ids,
                                                                         std::optional<std::string> identifier) {
  // With nothing to look up, the answer is an empty list and no request is made. An empty user_ids
  // with identifier "ann" does go out, and so does an identifier that holds an empty string,
  // because only its presence is tested.
  if (user_ids.empty() && !identifier) co_return std::vector<UserWire>{};
  // block_check stays empty here, and the blocked part of the answer is dropped below; a caller
  // that needs it uses ds_read_directory_users.
  DirectoryUsersRequest request{.user_ids = std::move(user_ids), .identifier = std::move(identifier), .block_check = {}};
  auto ds_read_directory_users_call = ds_read_directory_users(state, std::move(request));
  auto answer = co_await std::move(ds_read_directory_users_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->users);
}

}  // namespace venlox::core
