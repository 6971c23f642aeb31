/*
 * Compares the devices in the locally stored group with the roster and the registered devices, and
 * reports the first kind of difference it finds. The local leaves are copied out under the
 * database lock, and the network reads follow one by one, each made only if the answer is still
 * open. A stale leaf takes precedence over a missing device. Having no readable local group counts
 * as settled, whereas a failed fetch is returned as an error.
 */
#include "venlox/engine/mls/group_drift.hpp"

#include <optional>

#include "venlox/core/ds/key_package_calls.hpp"
#include "venlox/engine/mls/ds_reads.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/group_loading.hpp"

namespace venlox::engine::mls {

namespace {

namespace asio = boost::asio;

// Holds plain copies, so it can be used after the database lock is released.
struct LocalLeaves {
  std::vector<DevicePair> pairs;
  std::uint16_t ciphersuite = 0;
};

// The leaves of the current generation's group, read under the database slot and released
// before anything goes over the network. A load error is not worth a line here: whoever
// uses the group next reports it.
asio::awaitable<std::optional<LocalLeaves>> read_local_leaves(core::AppState& state, const std::string& conversation_id) {
  auto& slot = *state.db();
  auto guard = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::nullopt;
  const std::int64_t generation = load_mls_generation(*slot.connection, conversation_id);
  auto loaded = load_mls_group(*slot.connection, conversation_id, generation);
  auto* group = std::get_if<grovekit::MlsGroup>(&loaded);
  if (!group) co_return std::nullopt;
  LocalLeaves out;
  // Kept because the key-package query at the end asks for holders under this suite.
  out.ciphersuite = static_cast<std::uint16_t>(group->ciphersuite());
  for (const auto& member : group->members()) {
    const auto& identity = member.credential.serialized_credential_content;
    // A credential without a device id gets an empty one, so its leaf is still compared and not
    // silently dropped.
    out.pairs.push_back(DevicePair{credential_user_id(identity), credential_device_id(identity).value_or(std::string())});
  }
  co_return out;
}

}  // namespace

std::string_view group_drift_name(GroupDrift drift) {
  switch (drift) {
    case GroupDrift::Settled: return "Settled";
    case GroupDrift::StaleLeaf: return "StaleLeaf";
    case GroupDrift::MissingDevice: return "MissingDevice";
  }
  // A value outside the enumerators reads as "Settled".
  return "Settled";
}

bool has_stale_leaf(const std::vector<DevicePair>& local, const UserIdSet& roster, const PairSet& registered) {
  const PairSet known = known_pairs_union({}, local, roster, registered);
  // One leaf outside the known pairs is enough.
  for (const auto& pair : local) {
    if (!pair_set_contains(known, pair)) return true;
  }
  // Catches a device that holds two leaves, even when both are known: a:1, a:1, b:2 gives two
  // distinct pairs for three leaves, so the result is true.
  PairRefSet distinct;
  pair_set_insert_all(distinct, local);
  return distinct.size() < local.size();
}

bool has_missing_device(const std::vector<DevicePair>& local, const UserIdSet& roster, const PairSet& registered,
                        const std::vector<DevicePair>& holders) {
  // The reverse of the stale test: it walks the candidates, with the key-package holders counted
  // in, and looks for one that has no leaf.
  const PairSet candidates = known_pairs_union(holders, local, roster, registered);
  for (const auto& pair : candidates) {
    if (!pair_list_contains(local, pair)) return true;
  }
  return false;
}

asio::awaitable<core::CoreResult<GroupDrift>> check_group_drift(std::shared_ptr<core::AppState> state,
                                                                 std::string conversation_id,
                                                                 bool check_missing_devices) {
  // The callee takes references, which stay valid because this coroutine's own parameters live
  // until it finishes.
  auto local_call = read_local_leaves(*state, conversation_id);
  const std::optional<LocalLeaves> local = co_await std::move(local_call);
  if (!local || local->pairs.empty()) co_return GroupDrift::Settled;

  auto roster_call = fetch_catch_up(state, conversation_id, false, false, true);
  auto view = co_await std::move(roster_call);
  if (!view) co_return std::unexpected(std::move(view.error()));
  UserIdSet roster;
  std::vector<std::string> roster_users;
  for (auto& user : view->roster) {
    // The set drops repeats and serves lookups, while the vector keeps first-seen order for the
    // requests: a, b, a becomes a, b. The insert copies the name, so moving it afterwards is fine.
    if (roster.insert(user).second) roster_users.push_back(std::move(user));
  }

  // Passed without a move, because the holder query below needs the list again.
  auto registered_call = fetch_registered_devices(state, roster_users);
  auto registered = co_await std::move(registered_call);
  if (!registered) co_return std::unexpected(std::move(registered.error()));

  // Tested before check_missing_devices is looked at, so stale leaves are reported whatever that
  // flag says.
  if (has_stale_leaf(local->pairs, roster, *registered)) co_return GroupDrift::StaleLeaf;
  if (!check_missing_devices) co_return GroupDrift::Settled;
  // Nothing could be added unless some registered device of a member has no leaf, and only
  // then is it worth asking who holds key packages.
  if (!pairs_of_users_missing_from(local->pairs, roster, *registered)) co_return GroupDrift::Settled;

  auto holders_call = core::key_package_holders(state, std::move(roster_users), local->ciphersuite);
  auto holders = co_await std::move(holders_call);
  if (!holders) co_return std::unexpected(std::move(holders.error()));
  co_return has_missing_device(local->pairs, roster, *registered, *holders) ? GroupDrift::MissingDevice
                                                                             : GroupDrift::Settled;
}

}  // namespace venlox::engine::mls
