#pragma once
// The participant identities the relay issues with room tokens, each remembered with its
// user and room so that a room's participants can be resolved. Every token brings a fresh
// identity and clients ask for tokens at every (re)connection, so the book keeps only the
// identities used most recently: issuing or resolving one counts as a use, and past the limit
// the one unused the longest is forgotten. Seeded identities (with no room of their own) are
// kept for good.
#include <cstddef>
#include <string>

#include "venlox/testbed/ds_world.hpp"

namespace venlox::testbed {

inline constexpr std::size_t kMaxRoomIdentities = 4096;

void remember_room_identity(DsWorld& world, core::ResolvedIdentity identity, const std::string& room,
                            std::size_t limit = kMaxRoomIdentities);

// The identity as issued for `room` (a seeded one for any room); none when unknown, forgotten
// or issued for another room.
const core::ResolvedIdentity* resolve_room_identity(DsWorld& world, const std::string& identity,
                                                    const std::string& room);

}  // namespace venlox::testbed
