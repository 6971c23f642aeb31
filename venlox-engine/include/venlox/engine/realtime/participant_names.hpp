#pragma once
// The names the interface was given for realtime participants (members of a call, as the
// roster and the join announced them), by participant identity. A user who renames themself
// or is seen renamed in the directory gets the new name on every identity of theirs.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "venlox/core/state.hpp"

namespace venlox::engine::realtime {

struct ParticipantNames {
  std::mutex mutex;
  std::map<std::string, std::string> names;
};

// The account session's map, empty on first use.
std::shared_ptr<ParticipantNames> participant_names(core::AppState& state);
void record_participant_name(core::AppState& state, const std::string& identity, std::string name);
std::optional<std::string> participant_name(core::AppState& state, const std::string& identity);
// Every entry whose identity names `user_id` takes `name`; service and opaque identities are skipped.
void rename_participant_names(core::AppState& state, std::string_view user_id, std::string_view name);

}  // namespace venlox::engine::realtime
