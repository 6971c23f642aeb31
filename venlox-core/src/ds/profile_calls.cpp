/*
 * Sends a user's preferences and profile changes to the delivery service, turning each request
 * into JSON through its wire record and posting it as a write that returns only success or an
 * error.
 */
#include "venlox/core/ds/profile_calls.hpp"

namespace venlox::core {

namespace {
using api::field;
using api::WireField;

constexpr WireField<SavePreferencesRequest> kPreferencesFields[] = {
    field<&SavePreferencesRequest::user_id>("user_id"),
    field<&SavePreferencesRequest::preferences>("preferences")};
constexpr api::WireRecord<SavePreferencesRequest> kPreferences{"struct SavePreferencesRequest", kPreferencesFields};

// No field is marked Absent::or_default, so how an unset member is written depends on its type and
// on to_wire_json, not on this table.
constexpr WireField<ProfileUpdateRequest> kProfileUpdateRequestFields[] = {
    field<&ProfileUpdateRequest::user_id>("user_id"),
    field<&ProfileUpdateRequest::username>("username"),
    field<&ProfileUpdateRequest::preferred_name>("preferred_name"),
    field<&ProfileUpdateRequest::phone>("phone"),
    field<&ProfileUpdateRequest::avatar_url>("avatar_url")};
constexpr api::WireRecord<ProfileUpdateRequest> kProfileUpdateRequest{"struct ProfileUpdateRequest", kProfileUpdateRequestFields};

}  // namespace

const api::WireRecord<SavePreferencesRequest>& wire_record(std::type_identity<SavePreferencesRequest>) {
  return kPreferences;
}
const api::WireRecord<ProfileUpdateRequest>& wire_record(std::type_identity<ProfileUpdateRequest>) { return kProfileUpdateRequest; }

asio::awaitable<CoreResult<void>> ds_save_preferences(std::shared_ptr<AppState> state, SavePreferencesRequest request) {
  // The shared pointer is handed over to the call, so state must not be used after this line. The
  // request is only read, and becomes JSON before the post is awaited.
  auto call = ds_post_only(std::move(state), std::string(kSavePreferencesPath), RequestClass::Write,
                           api::to_wire_json(request));
  co_return co_await std::move(call);
}

// Success returns no updated profile, so a caller that shows one must use its own values or read
// it again.
asio::awaitable<CoreResult<void>> ds_update_profile(std::shared_ptr<AppState> state, ProfileUpdateRequest request) {
  auto call =
      ds_post_only(std::move(state), std::string(kProfileUpdatePath), RequestClass::Write, api::to_wire_json(request));
  co_return co_await std::move(call);
}

}  // namespace venlox::core
