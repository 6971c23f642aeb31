/*
 * Keeps the shown name for each participant identity in a map from the session slots, and takes
 * the map's own mutex around each access.
 */
#include "venlox/engine/realtime/participant_names.hpp"

#include "venlox/core/session_slots.hpp"
#include "venlox/engine/realtime/identity.hpp"

namespace venlox::engine::realtime {

std::shared_ptr<ParticipantNames> participant_names(core::AppState& state) {
  return core::session_slots_of<ParticipantNames>(state);
}

void record_participant_name(core::AppState& state, const std::string& identity, std::string name) {
  auto map = participant_names(state);
  std::lock_guard guard(map->mutex);
  map->names[identity] = std::move(name);
}

std::optional<std::string> participant_name(core::AppState& state, const std::string& identity) {
  auto map = participant_names(state);
  std::lock_guard guard(map->mutex);
  auto found = map->names.find(identity);
  if (found == map->names.end()) return std::nullopt;
  // Returned as a copy made under the lock, so a later rename cannot change it in the caller's
  // hands.
  return found->second;
}

void rename_participant_names(core::AppState& state, std::string_view user_id, std::string_view name) {
  auto map = participant_names(state);
  std::lock_guard guard(map->mutex);
  // Several identities can belong to one user, so the whole map is scanned; identities that yield
  // no user id keep their names.
  for (auto& [identity, shown] : map->names) {
    const auto user = user_id_from_identity(identity);
    if (user && *user == user_id) shown = std::string(name);
  }
}

}  // namespace venlox::engine::realtime
