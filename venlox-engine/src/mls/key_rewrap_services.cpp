#include "venlox/engine/mls/key_rewrap_services.hpp"

#include <fmt/format.h>

#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/kek_history.hpp"
#include "venlox/engine/mls/key_cache_rows.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/engine/file_keys/file_keys.hpp"

namespace venlox::engine::mls {

namespace {

core::CoreError not_in_this_build(std::string_view what) {
  return core::CoreError::message(fmt::format("{} is not available in this build yet", what));
}

}  // namespace

std::optional<KekCandidate> derive_pin_kek(core::db::Connection&, std::string_view) { return std::nullopt; }

core::asio::awaitable<core::CoreResult<void>> rewrap_pin_keystate(std::shared_ptr<core::AppState>, std::string,
                                                                 const crypto::SecretBytes&, const KekCandidate&) {
  co_return std::unexpected(not_in_this_build("the pin keystate"));
}

std::optional<KekCandidate> derive_file_kek(core::db::Connection& db, std::string_view conversation_id) {
  const std::int64_t generation = load_mls_generation(db, conversation_id);
  LoadOutcome outcome = load_mls_group(db, conversation_id, generation);
  auto* group = std::get_if<grovekit::MlsGroup>(&outcome);
  if (!group) return std::nullopt;
  auto kek = grovekit::export_secret(*group, kFileKekLabel, {}, kFileKekSize);
  if (!kek) return std::nullopt;
  return KekCandidate{.kek = std::move(*kek), .position = {generation, group->epoch()}};
}

core::asio::awaitable<core::CoreResult<bool>> rewrap_file_keystate(std::shared_ptr<core::AppState> state,
                                                                  std::string conversation_id,
                                                                  const crypto::SecretBytes& keyring,
                                                                  const KekCandidate& kek) {
  auto signing = core::active_user_for_signing(state);
  auto user = co_await std::move(signing);
  if (!user) co_return std::unexpected(std::move(user.error()));
  auto posting = file_keys::post_file_keystate(state, std::move(conversation_id), std::move(*user), keyring, kek,
                                               core::kFileKeystateRewrap);
  co_return co_await std::move(posting);
}

core::asio::awaitable<core::CoreResult<void>> adopt_file_keystate(std::shared_ptr<core::AppState> state,
                                                                 std::string conversation_id) {
  auto signing = core::active_user_for_signing(state);
  auto user = co_await std::move(signing);
  if (!user) co_return std::unexpected(std::move(user.error()));
  auto fetching = file_keys::fetch_file_keystate_ring(state, std::move(conversation_id), std::move(*user));
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  co_return core::CoreResult<void>{};
}

core::asio::awaitable<core::CoreResult<void>> rotate_file_keys(std::shared_ptr<core::AppState> state,
                                                              std::string conversation_id, std::string user_id) {
  auto rotating = file_keys::rotate_owed_file_key(std::move(state), std::move(conversation_id), std::move(user_id));
  co_return co_await std::move(rotating);
}

}  // namespace venlox::engine::mls
