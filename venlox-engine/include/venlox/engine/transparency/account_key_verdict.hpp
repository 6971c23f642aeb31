#pragma once
// The peer audit of one user's account key reduced to the one-byte verdict other features
// act on, without the verifier's headers: 0 the pinned key is published, 1 nothing to compare
// yet, 2 the log disagrees or cannot be trusted, 3 the audit cannot be evaluated (this build
// pins no log key). An audit that cannot run (no open database, the log out of reach or
// unreadable) is an error carrying why.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::transparency {

struct AccountKeyAuditReport {
  std::string user_id;
  std::uint8_t verdict = 3;
  std::string detail;
};

boost::asio::awaitable<core::CoreResult<AccountKeyAuditReport>> audit_account_key(
    std::shared_ptr<core::AppState> state, std::string user_id);

}  // namespace venlox::engine::transparency
