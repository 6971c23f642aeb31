#pragma once
// Group creations a crash (or a failure after the service took the group) cut short. A
// creation is recorded in the account database before its request goes out and forgotten
// once the group's MLS group is made here and its GroupInfo published; whatever is still
// recorded is settled later: after the next unlock, before anything is sealed for the group
// and before its membership is reconciled. Finished when the service holds the group, undone
// here when it never took it; either way the group ends usable or gone, never listed
// without an MLS group.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/mls/lifecycle_markers.hpp"

namespace venlox::engine::mls {

enum class CreationSettled : std::uint8_t {
  NothingKept,  // no unfinished creation of that group
  Finished,     // the MLS group is there and its GroupInfo published
  Undone,       // the service has no such group: its local traces are gone
  LeftAlone,    // the service's group moved on without this device; the usual rejoin applies
};

// Records the creation before its request goes out; fails when the database is closed.
boost::asio::awaitable<core::CoreResult<void>> record_creation(std::shared_ptr<core::AppState> state,
                                                               std::string group_id, std::string owner_id);
boost::asio::awaitable<void> forget_creation(std::shared_ptr<core::AppState> state, std::string group_id);

// Settles the group's unfinished creation under its group lock (see above); the caller
// reconciles a finished one. A service read or publication that fails keeps the record
// and answers its error. Without a record it answers at once, taking no lock.
boost::asio::awaitable<core::CoreResult<CreationSettled>> settle_unfinished_creation(
    std::shared_ptr<core::AppState> state, std::string group_id);

// The groups whose creation is recorded; none while the database is closed.
boost::asio::awaitable<std::vector<UnfinishedCreation>> recorded_creations(std::shared_ptr<core::AppState> state);

}  // namespace venlox::engine::mls
