#pragma once
// The catch-up of every MLS group of the account, run once the signed-in user is known
// (typically right after unlock): the conversations are listed from the directory, each is
// caught up and swept with at most eight in flight, then, one after the other, up to two
// groups are moved to the current suite and up to three own leaves are rotated. The pass
// reports through its log, ending in one summary line.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::mls {

inline constexpr std::uint64_t kMigrationsPerPass = 2;
inline constexpr std::uint64_t kSelfUpdatesPerPass = 3;

struct CatchUpAllCounts {
  std::uint64_t checked = 0;
  std::uint64_t reconciled = 0;
  std::uint64_t self_updated = 0;
  std::uint64_t migrated = 0;
  friend bool operator==(const CatchUpAllCounts&, const CatchUpAllCounts&) = default;
};

// "[mls-sweep] <user>: N conversation(s) checked, R reconciled, S self-updated, M migrated".
std::string catch_up_all_summary(const std::string& user_id, const CatchUpAllCounts& counts);

// The whole pass for `user_id`. Only the directory read fails it; every per-conversation
// failure is logged and the pass goes on. The counts are what the summary line says.
boost::asio::awaitable<core::CoreResult<CatchUpAllCounts>> catch_up_all_mls_groups(std::shared_ptr<core::AppState> state,
                                                                                  std::string user_id);

}  // namespace venlox::engine::mls
