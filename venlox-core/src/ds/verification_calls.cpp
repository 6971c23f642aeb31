/*
 * Reads and saves a user's verifications, reusing the request types of the read cursor calls
 * because the bodies have the same fields. What sets the two apart is the path and the response
 * record declared here.
 */
#include "venlox/core/ds/verification_calls.hpp"

namespace venlox::core {

namespace {

using api::field;
using api::WireField;

constexpr WireField<VerificationsResponse> kVerificationsResponseFields[] = {
    field<&VerificationsResponse::verifications>("verifications")};
constexpr api::WireRecord<VerificationsResponse> kVerificationsResponse{"struct VerificationsResponse", kVerificationsResponseFields,
                                                           api::WireForms::object_or_array};

// Reader argument for decode_answer below.
VerificationsResponse read_verifications_response(const api::JsonValue& value, bool& failed) {
  return read_answer_record<VerificationsResponse>(value, failed);
}

}  // namespace

const api::WireRecord<VerificationsResponse>& wire_record(std::type_identity<VerificationsResponse>) {
  return kVerificationsResponse;
}

// The body is a ReadCursorsRequest holding just the user id, so adding a field to that type would
// change this request as well.
asio::awaitable<CoreResult<VerificationsResponse>> ds_read_verifications(std::shared_ptr<AppState> state,
                                                                         std::string user_id) {
  auto read_call = ds_typed_read_text(state, std::string(kReadVerificationsPath), RequestClass::Read,
                                      api::to_wire_json(ReadCursorsRequest{std::move(user_id)}));
  auto text = co_await std::move(read_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return decode_answer<VerificationsResponse>(kReadVerificationsPath, *text, read_verifications_response);
}

// Takes user id, nonce and blob in a SaveReadCursorsRequest. The path alone marks them as
// verifications, so sending the same request through ds_save_read_cursors would address the read
// cursors instead.
asio::awaitable<CoreResult<void>> ds_save_verifications(std::shared_ptr<AppState> state,
                                                        SaveReadCursorsRequest request) {
  auto post_call = ds_post_only(state, std::string(kSaveVerificationsPath), RequestClass::Write,
                                api::to_wire_json(request));
  co_return co_await std::move(post_call);
}

}  // namespace venlox::core
