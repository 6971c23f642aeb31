#pragma once
// The account keys the delivery service publishes now for a list of users: one device-signed
// read, answered by one row per asked user that has a key. The body is the same
// {"user_ids": [...]} the roster-identities read sends.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/ds/mls_state_calls.hpp"
#include "venlox/core/ds/typed_call.hpp"

namespace venlox::core {

inline constexpr std::string_view kAccountKeysPath = "/v1/read/account-keys";

// `account_id_pub` is the standard base64 of the raw key bytes.
struct AccountKeyRow {
  std::string user_id;
  std::string account_id_pub;
  std::int64_t identity_version = 0;
  friend bool operator==(const AccountKeyRow&, const AccountKeyRow&) = default;
};

struct AccountKeysResponse {
  std::vector<AccountKeyRow> keys;
  friend bool operator==(const AccountKeysResponse&, const AccountKeysResponse&) = default;
};

const api::WireRecord<AccountKeyRow>& wire_record(std::type_identity<AccountKeyRow>);
const api::WireRecord<AccountKeysResponse>& wire_record(std::type_identity<AccountKeysResponse>);

// POST /v1/read/account-keys (resent once after a connection failure): the rows as sent,
// neither filtered nor de-duplicated.
asio::awaitable<CoreResult<AccountKeysResponse>> ds_account_keys(std::shared_ptr<AppState> state,
                                                                 UserIdsRequest request);

}  // namespace venlox::core
