#pragma once
// The delivery service's records for a user's own profile and preferences: the synchronised
// preferences text and the profile update. The client writes them and the testbed reads
// them by the same declarations.
#include <optional>
#include <string>
#include <string_view>

#include "venlox/core/ds/typed_call.hpp"

namespace venlox::core {

inline constexpr std::string_view kSavePreferencesPath = "/v1/profile/preferences";
inline constexpr std::string_view kProfileUpdatePath = "/v1/profile/update";

// The preferences travel as one JSON string, never as a nested object: the service keeps
// the text exactly as the interface wrote it.
struct SavePreferencesRequest {
  std::string user_id;
  std::string preferences;
};

// Every key is written; a value the interface did not give is null.
struct ProfileUpdateRequest {
  std::string user_id;
  std::optional<std::string> username;
  std::optional<std::string> preferred_name;
  std::optional<std::string> phone;
  std::optional<std::string> avatar_url;
};

const api::WireRecord<SavePreferencesRequest>& wire_record(std::type_identity<SavePreferencesRequest>);
const api::WireRecord<ProfileUpdateRequest>& wire_record(std::type_identity<ProfileUpdateRequest>);

// POST /v1/profile/preferences, class Write; any status outside 2xx is the status error.
asio::awaitable<CoreResult<void>> ds_save_preferences(std::shared_ptr<AppState> state, SavePreferencesRequest request);
// POST /v1/profile/update, class Write; any status outside 2xx is the status error.
asio::awaitable<CoreResult<void>> ds_update_profile(std::shared_ptr<AppState> state, ProfileUpdateRequest request);

}  // namespace venlox::core
