/*
 * Gets account keys for a set of users and decodes them from base64 to bytes. Rows come from the
 * marker's prefetch when that covers the whole request, otherwise from one server read; both ways
 * end in decode_account_key_rows.
 */
#include "venlox/engine/safety/account_keys_read.hpp"

#include <algorithm>
#include <unordered_set>

#include "venlox/core/ds/ds_base64.hpp"

namespace venlox::engine::safety {

std::optional<std::vector<core::AccountKeyRow>> prefetched_account_keys(const CatchUpMarker& marker,
                                                                        const std::vector<std::string>& user_ids) {
  if (!marker.prefetch) return std::nullopt;
  const auto reads = marker.prefetch->filled();
  if (!reads) return std::nullopt;
  const std::unordered_set<std::string> covered(reads->account_key_user_ids.begin(),
                                                reads->account_key_user_ids.end());
  // All or nothing: for users a and b with only a covered, the prefetch is dropped and both are
  // read anew. A covered user without a row is not read again, merely absent from the result.
  if (!std::ranges::all_of(user_ids, [&](const std::string& id) { return covered.contains(id); })) {
    return std::nullopt;
  }
  const std::unordered_set<std::string> asked(user_ids.begin(), user_ids.end());
  std::vector<core::AccountKeyRow> rows;
  for (const auto& row : reads->account_keys) {
    if (asked.contains(row.user_id)) rows.push_back(row);
  }
  return rows;
}

core::CoreResult<std::vector<FetchedAccountKey>> decode_account_key_rows(const std::vector<core::AccountKeyRow>& rows) {
  std::vector<FetchedAccountKey> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto key = core::decode_ds_base64("account_id_pub", row.account_id_pub);
    // One undecodable key fails the whole batch, so callers never get a partial list.
    if (!key) return std::unexpected(std::move(key.error()));
    out.push_back({.user_id = row.user_id, .key = std::move(*key), .identity_version = row.identity_version});
  }
  return out;
}

boost::asio::awaitable<core::CoreResult<std::vector<FetchedAccountKey>>> fetch_account_keys(
    std::shared_ptr<core::AppState> state, std::vector<std::string> user_ids, CatchUpMarker marker) {
  if (user_ids.empty()) co_return std::vector<FetchedAccountKey>{};
  if (auto prefetched = prefetched_account_keys(marker, user_ids)) co_return decode_account_key_rows(*prefetched);
  // `user_ids` is moved only here, after the prefetch check has read it.
  auto read_call = core::ds_account_keys(state, core::UserIdsRequest{.user_ids = std::move(user_ids)});
  auto answer = co_await std::move(read_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return decode_account_key_rows(answer->keys);
}

}  // namespace venlox::engine::safety
