/*
 * Remembers which identity was issued for which room and forgets the least recently used beyond a
 * limit. Three maps in DsWorld share the identity string as key and are erased together; a running
 * counter orders the uses.
 */
#include "venlox/testbed/room_identities.hpp"

#include <algorithm>

namespace venlox::testbed {

namespace {

void mark_used(DsWorld& world, const std::string& identity) { world.identity_uses[identity] = world.next_identity_use++; }

// Issued before uses were counted: older than any counted use.
std::uint64_t last_use(const DsWorld& world, const std::string& identity) {
  const auto use = world.identity_uses.find(identity);
  return use == world.identity_uses.end() ? 0 : use->second;
}

}  // namespace

void remember_room_identity(DsWorld& world, core::ResolvedIdentity identity, const std::string& room,
                            std::size_t limit) {
  // Copied first, because the next line moves `identity` away.
  const std::string key = identity.identity;
  world.room_identities[key] = std::move(identity);
  world.identity_rooms[key] = room;
  mark_used(world, key);
  // With limit 2 and last uses a=5, b uncounted (0) and a new c=6, b goes.
  while (world.identity_rooms.size() > limit) {
    const auto oldest = std::min_element(
        world.identity_rooms.begin(), world.identity_rooms.end(),
        [&](const auto& a, const auto& b) { return last_use(world, a.first) < last_use(world, b.first); });
    const std::string forgotten = oldest->first;
    world.identity_rooms.erase(oldest);
    world.room_identities.erase(forgotten);
    world.identity_uses.erase(forgotten);
  }
}

// An identity without a recorded room resolves for any room and its use is not counted. The
// pointer leads into `world` and ends with its entry.
const core::ResolvedIdentity* resolve_room_identity(DsWorld& world, const std::string& identity,
                                                    const std::string& room) {
  const auto found = world.room_identities.find(identity);
  if (found == world.room_identities.end()) return nullptr;
  const auto issued_for = world.identity_rooms.find(identity);
  if (issued_for == world.identity_rooms.end()) return &found->second;
  if (issued_for->second != room) return nullptr;
  mark_used(world, identity);
  return &found->second;
}

}  // namespace venlox::testbed
