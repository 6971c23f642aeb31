/*
 * Sweeps registered objects that neither an attachment reference nor a vault names once their
 * grace period has passed, deleting the file and moving the hash to the collected list. The return
 * value tells whether anything was collected.
 */
#include "venlox/testbed/object_collection.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "venlox/testbed/object_store.hpp"
#include "venlox/testbed/vault_world.hpp"

namespace venlox::testbed {

bool collect_unnamed_objects(ServerState& state) {
  DsWorld& world = state.ds;
  if (world.registered_at.empty()) return false;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(state.clock.now().time_since_epoch()).count();
  bool collected = false;
  for (auto it = world.registered_at.begin(); it != world.registered_at.end();) {
    const std::string& hash = it->first;
    const bool named = world.attachment_refs.contains(hash) || vault_names_hash(world, hash);
    // Age is counted from registration, and reaching the grace is enough: with 60 seconds, an
    // object registered at 100 stays at 159 and goes at 160.
    if (named || now - it->second < world.unnamed_object_grace_secs) {
      ++it;
      continue;
    }
    if (auto key = world.registered_objects.find(hash); key != world.registered_objects.end()) {
      if (auto file = object_file(state.state_dir, kStoreBucket, key->second)) {
        std::error_code ignored;
        std::filesystem::remove(*file, ignored);
      }
      world.registered_objects.erase(key);
    }
    const bool listed = std::ranges::any_of(world.collected_objects, [&](const nlohmann::ordered_json& entry) {
      return entry.value("content_hash", "") == hash;
    });
    if (!listed) world.collected_objects.push_back({{"content_hash", hash}});
    // Must come last, since hash refers to the key being erased.
    it = world.registered_at.erase(it);
    collected = true;
  }
  return collected;
}

}  // namespace venlox::testbed
