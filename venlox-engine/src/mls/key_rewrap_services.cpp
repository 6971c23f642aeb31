/*
 * Derives the key-encryption keys for pinned messages and files from a conversation's MLS group,
 * and passes rewrapped key states on to be posted. Deriving needs the database alone. Posting and
 * fetching first look up the active user and stop with that error when the lookup fails. A derived
 * candidate carries the group position it came from, and the rewrap calls take it in that form.
 */
#include "venlox/engine/mls/key_rewrap_services.hpp"

#include <fmt/format.h>

#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/kek_history.hpp"
#include "venlox/engine/mls/key_cache_rows.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/engine/file_keys/file_keys.hpp"
#include "venlox/engine/pinned_messages/pin_key.hpp"

namespace venlox::engine::mls {

namespace {

// The exporter secret of the conversation's group at its stored generation, with the
// position it was derived at; none when the group cannot be read or exported.
std::optional<KekCandidate> export_group_kek(core::db::Connection& db, std::string_view conversation_id,
                                             std::string_view label, std::size_t size) {
  // Read first because the group is loaded by generation, and the same number goes into the
  // candidate's position.
  const std::int64_t generation = load_mls_generation(db, conversation_id);
  LoadOutcome outcome = load_mls_group(db, conversation_id, generation);
  auto* group = std::get_if<grovekit::MlsGroup>(&outcome);
  // An absent group and an unreadable one are not told apart here.
  if (!group) return std::nullopt;
  auto kek = grovekit::export_secret(*group, label, {}, size);
  if (!kek) return std::nullopt;
  // The epoch comes from the group just exported from, so secret and position belong together:
  // generation 2 at epoch 17 gives {2, 17}.
  return KekCandidate{.kek = std::move(*kek), .position = {generation, group->epoch()}};
}

}  // namespace

std::optional<KekCandidate> derive_pin_kek(core::db::Connection& db, std::string_view conversation_id) {
  // Label and size set this apart from the file KEK, which comes from the same group with the same
  // empty context.
  return export_group_kek(db, conversation_id, kPinKekLabel, kPinKekSize);
}

// `kpin` and `kek` are references held across the waits, so the caller has to keep both alive
// until this finishes.
core::asio::awaitable<core::CoreResult<void>> rewrap_pin_keystate(std::shared_ptr<core::AppState> state,
                                                                 std::string conversation_id,
                                                                 const crypto::SecretBytes& kpin,
                                                                 const KekCandidate& kek) {
  auto signing = core::active_user_for_signing(state);
  auto user = co_await std::move(signing);
  if (!user) co_return std::unexpected(std::move(user.error()));
  auto posting = pinned_messages::post_pin_keystate(state, std::move(conversation_id), kpin, std::move(*user), kek, false);
  auto posted = co_await std::move(posting);
  // The value of a successful post is dropped; the caller learns just that it worked.
  if (!posted) co_return std::unexpected(std::move(posted.error()));
  co_return core::CoreResult<void>{};
}

std::optional<KekCandidate> derive_file_kek(core::db::Connection& db, std::string_view conversation_id) {
  // Label, size and empty context are those of keep_epoch_kek, so at a given epoch this yields the
  // same secret that is put into the history.
  return export_group_kek(db, conversation_id, kFileKekLabel, kFileKekSize);
}

// `keyring` and `kek` must outlive the waits, as in the pin version. The bool from the post is
// passed on unchanged.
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
  // The fetched ring is not handed back; success means that the fetch went through.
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
