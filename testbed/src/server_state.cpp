/*
 * Helpers on the shared server state that fetch the room server's key and address and write the
 * world to disk.
 */
#include "venlox/testbed/server_state.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "venlox/testbed/livekit_token.hpp"
#include "venlox/testbed/room_server.hpp"

namespace venlox::testbed {

// Reads the secret on first use and keeps it. A failure is not kept, so the next call tries again.
// The view points into livekit_key and is good only while that stays unchanged.
std::expected<crypto::ByteView, std::string> ServerState::room_key() {
  if (!livekit_key) {
    auto secret = livekit_secret(state_dir);
    if (!secret) return std::unexpected(secret.error());
    livekit_key = std::move(*secret);
  }
  return crypto::ByteView(*livekit_key);
}

std::string ServerState::livekit_url() const {
  // An address set in the world wins over the room server's own record; with neither, the result
  // is empty.
  if (!ds.livekit_url.empty()) return ds.livekit_url;
  const auto record = room_server_record();
  return record ? record->url : std::string();
}

std::optional<RoomServerRecord> ServerState::room_server_record() const { return current_room_server(room_server, state_dir); }

void ServerState::persist_world() {
  // A failed save is only printed: the caller is not told, and the change stays in memory.
  if (auto saved = world_store.save_if_changed(ds); !saved) {
    fmt::print(stderr, "venlox-testbed: {}\n", saved.error());
  }
}

void ServerState::persist_envelope_post(const std::string& conversation_id) {
  if (auto saved = world_store.save_envelope_post(ds, conversation_id); !saved) {
    fmt::print(stderr, "venlox-testbed: {}\n", saved.error());
  }
}

}  // namespace venlox::testbed
