#pragma once
// Who other users are, as the reading side shows them: the local user cache (names with the
// time they were last stored), its upsert, the directory's user record turned into names,
// and the sender-name lookup every message read runs, which asks the directory only for
// the ids the cache lacks or holds for longer than ten minutes.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/ds/wire_records.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::reading {

// A cached entry counts as fresh for this long after it was stored.
inline constexpr int kUserCacheFreshSeconds = 600;
// At most this many ids go into one cache read.
inline constexpr std::size_t kProfileIdsPerRead = 500;
// How long a page read waits for the directory before it answers with cached names.
inline constexpr std::chrono::milliseconds kNameRefreshLimit{5000};

struct UserNames {
  std::string username;
  std::optional<std::string> preferred_name;  // none when empty or only white space
  friend bool operator==(const UserNames&, const UserNames&) = default;
};

struct CachedProfile {
  UserNames names;
  bool fresh = false;  // stored within the last kUserCacheFreshSeconds
};

struct CachedUser {
  std::string id;
  UserNames names;
};

// The cached profiles of `ids`; a batch or row that cannot be read is left out.
std::map<std::string, CachedProfile> read_user_profiles(core::db::Connection& db, const std::vector<std::string>& ids);

// Upserts each user with the current time; a failed entry is logged
// "[user_cache] store failed (non-fatal): ..." and the next one follows.
void store_cached_users(core::db::Connection& db, const std::vector<CachedUser>& users);

// The user name, and the preferred name kept as received unless nothing but white space
// is left after leading white space.
UserNames user_display_names(const core::UserWire& user);

// A preferred name as shown: none when it is empty or only (Unicode) white space.
std::optional<std::string> shown_preferred_name(std::optional<std::string> name);

// Names of the given users: every cached entry, refreshed from the directory for the ids
// missing or stale in the cache. The directory gets `limit` to answer; a failure or a
// timeout is logged "[user_cache] refresh failed (non-fatal): ..." and the cached names
// stand. Never fails.
boost::asio::awaitable<std::map<std::string, UserNames>> resolve_sender_names(
    std::shared_ptr<core::AppState> state, std::vector<std::string> user_ids,
    std::chrono::milliseconds limit = kNameRefreshLimit);

}  // namespace venlox::engine::reading
