#pragma once
// The account keys the delivery service publishes now for a set of users, the one read that
// the key pinning, the safety commands and the verification listing share. Inside a
// catch-up pass whose prefetch already holds the keys of every asked user, the prefetched
// rows answer and nothing is sent.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/ds/account_keys_call.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/engine/catch_up_pass.hpp"

namespace venlox::engine::safety {

// One published key: the user, the raw key bytes and the identity version that came with it.
struct FetchedAccountKey {
  std::string user_id;
  crypto::Bytes key;
  std::int64_t identity_version = 0;
  friend bool operator==(const FetchedAccountKey&, const FetchedAccountKey&) = default;
};

// The prefetched rows that answer for `user_ids`, in prefetch order, when the prefetch was
// filled and covers every asked id; none otherwise.
std::optional<std::vector<core::AccountKeyRow>> prefetched_account_keys(const CatchUpMarker& marker,
                                                                        const std::vector<std::string>& user_ids);

// The rows decoded in order; the first key that is not standard base64 fails the whole
// list with "account_id_pub: invalid base64 from DS: <error>".
core::CoreResult<std::vector<FetchedAccountKey>> decode_account_key_rows(const std::vector<core::AccountKeyRow>& rows);

// No ids: empty, nothing sent. Otherwise the prefetch when it covers them, else one read of
// /v1/read/account-keys. Rows come back as the service (or the prefetch) gave them:
// neither filtered against the ids nor de-duplicated. Every failure is passed up unchanged.
boost::asio::awaitable<core::CoreResult<std::vector<FetchedAccountKey>>> fetch_account_keys(
    std::shared_ptr<core::AppState> state, std::vector<std::string> user_ids, CatchUpMarker marker = {});

}  // namespace venlox::engine::safety
