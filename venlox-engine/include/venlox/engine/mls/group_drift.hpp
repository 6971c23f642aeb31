#pragma once
// Whether this device's local group of a conversation has drifted from what the delivery
// service says the conversation is made of: a leaf nobody should hold any more (stale), or
// a registered device of a member that could be added but has no leaf (missing). Only the
// delivery-service reads can fail the check; local trouble answers Settled.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/mls/tree_members.hpp"

namespace venlox::engine::mls {

enum class GroupDrift : std::uint8_t {
  Settled = 0,        // nothing to do
  StaleLeaf = 1,      // a leaf of a user off the roster, of an unregistered device, or a duplicate
  MissingDevice = 2,  // a registered device with a waiting key package has no leaf
};

// The variant's name, as log lines print it.
std::string_view group_drift_name(GroupDrift drift);

// True when some local pair is not a registered device of a roster user, or two leaves
// carry the same pair.
bool has_stale_leaf(const std::vector<DevicePair>& local, const UserIdSet& roster, const PairSet& registered);

// True when a registered device of a roster user holds a key package (`holders`) and has no
// leaf. `holders` is only asked when some registered device of a roster user has no leaf.
bool has_missing_device(const std::vector<DevicePair>& local, const UserIdSet& roster, const PairSet& registered,
                        const std::vector<DevicePair>& holders);

// Reads the conversation's roster, the registered devices of its users and, when asked and
// needed, the holders of key packages in the group's suite, and judges the local group.
boost::asio::awaitable<core::CoreResult<GroupDrift>> check_group_drift(std::shared_ptr<core::AppState> state,
                                                                        std::string conversation_id,
                                                                        bool check_missing_devices);

}  // namespace venlox::engine::mls
