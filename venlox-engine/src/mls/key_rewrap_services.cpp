#include "venlox/engine/mls/key_rewrap_services.hpp"

#include <fmt/format.h>

#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/kek_history.hpp"
#include "venlox/engine/mls/key_cache_rows.hpp"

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

core::asio::awaitable<core::CoreResult<bool>> rewrap_file_keystate(std::shared_ptr<core::AppState>, std::string,
                                                                  const crypto::SecretBytes&, const KekCandidate&) {
  co_return std::unexpected(not_in_this_build("the file keystate"));
}

core::asio::awaitable<core::CoreResult<void>> adopt_file_keystate(std::shared_ptr<core::AppState>, std::string) {
  co_return std::unexpected(not_in_this_build("the file keystate"));
}

core::asio::awaitable<core::CoreResult<void>> rotate_file_keys(std::shared_ptr<core::AppState> state,
                                                              std::string conversation_id, std::string) {
  core::DatabaseSlot& slot = *state->db();
  auto db_turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return core::CoreResult<void>{};
  auto cached = read_file_key_cache(*slot.connection, conversation_id);
  if (!cached) co_return std::unexpected(std::move(cached.error()));
  if (!*cached || !(*cached)->rotation_owed) co_return core::CoreResult<void>{};
  co_return std::unexpected(not_in_this_build("the file-key rotation"));
}

}  // namespace venlox::engine::mls
