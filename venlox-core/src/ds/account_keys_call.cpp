/*
 * Fetches account key rows for the users named in a request, and defines the JSON shape of a row
 * and of the answer. ds_account_keys turns the request into JSON and hands it to ds_read_record,
 * whose result or error goes back to the caller unchanged. The wire_record overloads tie each C++
 * type to its field table.
 */
#include "venlox/core/ds/account_keys_call.hpp"

namespace venlox::core {

namespace {

using api::field;
using api::WireField;

constexpr WireField<AccountKeyRow> kAccountKeyRowFields[] = {field<&AccountKeyRow::user_id>("user_id"),
                                                   field<&AccountKeyRow::account_id_pub>("account_id_pub"),
                                                   field<&AccountKeyRow::identity_version>("identity_version")};
// The record allows an array as well as an object. An array has no keys to match by, so treat the
// order of the field list as part of the format.
constexpr api::WireRecord<AccountKeyRow> kAccountKeyRow{"struct AccountKeyRow", kAccountKeyRowFields, api::WireForms::object_or_array};

constexpr WireField<AccountKeysResponse> kResponseFields[] = {field<&AccountKeysResponse::keys>("keys")};
constexpr api::WireRecord<AccountKeysResponse> kResponse{"struct AccountKeysResponse", kResponseFields,
                                                         api::WireForms::object_or_array};

}  // namespace

const api::WireRecord<AccountKeyRow>& wire_record(std::type_identity<AccountKeyRow>) { return kAccountKeyRow; }
const api::WireRecord<AccountKeysResponse>& wire_record(std::type_identity<AccountKeysResponse>) {
  return kResponse;
}

asio::awaitable<CoreResult<AccountKeysResponse>> ds_account_keys(std::shared_ptr<AppState> state,
                                                                 UserIdsRequest request) {
  auto read_call = ds_read_record<AccountKeysResponse>(state, std::string(kAccountKeysPath), RequestClass::Read,
                                                       api::to_wire_json(request));
  co_return co_await std::move(read_call);
}

}  // namespace venlox::core
