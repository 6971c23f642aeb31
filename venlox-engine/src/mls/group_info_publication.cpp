/*
 * Uploads a conversation's GroupInfo to the service and repeats the upload when the service is
 * behind this device. publish_group_info exports under the database mutex and posts after
 * releasing it. ensure_group_info_published compares the local head with the in-memory published
 * heads, then with the position its caller passes, then with the service's own answer, and uploads
 * when none of them has caught up. It also uploads when the service's state cannot be fetched.
 */
#include "venlox/engine/mls/group_info_publication.hpp"

#include <fmt/format.h>
#include <grovekit/commit.hpp>

#include "venlox/api/codec.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/core/ds/typed_call.hpp"
#include "venlox/text/utf8.hpp"
#include "venlox/engine/mls/ds_state.hpp"
#include "venlox/engine/mls/group_head.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/group_loading.hpp"

namespace venlox::engine::mls {

namespace {

std::string head_text(core::GroupPosition head) { return fmt::format("({}, {})", head.generation, head.epoch); }

std::string optional_head_text(std::optional<core::GroupPosition> head) {
  return head ? fmt::format("Some({})", head_text(*head)) : std::string("None");
}

// The local head: the stored generation and its group's epoch; none without an open
// database, without a readable group, or while a commit is staged.
core::asio::awaitable<std::optional<core::GroupPosition>> local_head(core::AppState& state,
                                                                     std::string_view conversation_id) {
  core::DatabaseSlot& slot = *state.db();
  // The turn lasts until the coroutine returns, so the generation and the head are read without
  // another holder of the mutex changing them in between. The connection is tested only once the
  // mutex is held.
  auto db_turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::nullopt;
  const std::int64_t generation = load_mls_generation(*slot.connection, conversation_id);
  const std::optional<GroupHead> head = peek_group_head(*slot.connection, conversation_id, generation);
  if (!head || head->has_pending_commit) co_return std::nullopt;
  co_return core::GroupPosition{generation, head->epoch};
}

// Runs the full load, which peek_group_head does not; an absent group, an unreadable one and a
// closed database all give false.
core::asio::awaitable<bool> group_loads(core::AppState& state, std::string_view conversation_id,
                                        std::int64_t generation) {
  core::DatabaseSlot& slot = *state.db();
  auto db_turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return false;
  co_return std::holds_alternative<grovekit::MlsGroup>(load_mls_group(*slot.connection, conversation_id, generation));
}

}  // namespace

// An empty value means there is nothing to export: the group or its signer could not be had, a
// commit is staged, or the export failed. An error is returned only when the finished GroupInfo
// cannot be encoded.
core::CoreResult<std::optional<ExportedGroupInfo>> export_group_info(core::db::Connection& db,
                                                                     core::SignerCache& signers,
                                                                     std::string_view conversation_id,
                                                                     std::int64_t generation) {
  auto ready = require_mls_group(db, signers, conversation_id, generation);
  // The reason is dropped here without a log line, since having no usable group counts as nothing
  // to export.
  if (!ready) return std::nullopt;
  // Its epoch is about to change; a GroupInfo of an epoch that may never land helps nobody.
  if (ready->group.pending_commit() != nullptr) return std::nullopt;
  auto info = grovekit::make_current_group_info(ready->group, *ready->signer);
  if (!info) {
    core::diag_logf("[mls] publish_group_info: export failed for {}: {}", conversation_id, info.error().message());
    return std::nullopt;
  }
  auto encoded = grovekit::encode_mls_message(grovekit::MlsMessage{grovekit::kMls10, std::move(*info)});
  if (!encoded) {
    return std::unexpected(core::CoreError::message(fmt::format("group_info serialize: {}", encoded.error().display())));
  }
  return ExportedGroupInfo{.epoch = ready->group.epoch(), .group_info = std::move(*encoded)};
}

// Gives true for a 2xx answer and false when nothing was sent because the device id, the database
// or an export was lacking. Errors cover encoding, the request itself and other statuses, so a
// caller must check the value as well as the error.
core::asio::awaitable<core::CoreResult<bool>> publish_group_info(std::shared_ptr<core::AppState> state,
                                                                std::string conversation_id) {
  std::optional<std::string> device_id = co_await state->ds().device_id.get();
  if (!device_id) co_return false;
  core::GroupInfoUpload upload;
  {
    core::DatabaseSlot& slot = *state->db();
    // Held only within this block. The upload is filled with owned values, so the mutex is free
    // again before the network call and a slow service does not hold up other database work.
    auto db_turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return false;
    const std::int64_t generation = load_mls_generation(*slot.connection, conversation_id);
    auto exported = export_group_info(*slot.connection, state->ds().signers, conversation_id, generation);
    if (!exported) co_return std::unexpected(std::move(exported.error()));
    // The outer result carries the encoding error and the inner optional says whether there was
    // anything to export, hence two checks.
    if (!*exported) co_return false;
    upload = core::GroupInfoUpload{.conversation_id = conversation_id,
                                   .generation = generation,
                                   .epoch = static_cast<std::int64_t>((*exported)->epoch),
                                   .group_info = api::base64_encode((*exported)->group_info),
                                   .updated_by_device_id = *device_id};
  }
  auto body = core::write_request_body(api::to_wire_json(upload), "ds_post");
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto post_call =
      core::ds_post(std::move(*body), state, std::string(core::kGroupInfoPath), core::RequestClass::RepeatableWrite);
  auto response = co_await std::move(post_call);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->status >= 200 && response->status <= 299) co_return true;
  std::string text;
  if (response->body) {
    // If the body cannot be read, the error below still names the status, with empty text after
    // it.
    auto bytes = co_await core::net::read_body(*response->body);
    if (bytes) text = text::utf8_lossy(*bytes);
  }
  co_return std::unexpected(
      core::CoreError::message(fmt::format("publish_group_info DS {}: {}", response->status, text)));
}

// Returns nothing: failures are logged or end the call quietly. A position goes into the published
// heads only once it is known to be on the service, so after a failed attempt the next call checks
// again.
core::asio::awaitable<void> ensure_group_info_published(std::shared_ptr<core::AppState> state,
                                                        std::string conversation_id,
                                                        std::optional<core::GroupPosition> published) {
  auto reading = local_head(*state, conversation_id);
  const std::optional<core::GroupPosition> local = co_await std::move(reading);
  if (!local) co_return;
  // An exact match is needed. With (1, 4) recorded and the local head at (1, 5), the check goes
  // on; with no entry it goes on too.
  if (published_head_get(state->mls(), conversation_id) == local) co_return;
  // The full load comes after the cheap map lookup, so a head already recorded costs only the
  // peek. A group that does not load could not be exported either.
  auto loading = group_loads(*state, conversation_id, local->generation);
  if (!co_await std::move(loading)) co_return;
  if (published && *published >= *local) {
    // Records the local position and not the higher published one, because the lookup above tests
    // for equality. With local (1, 4) and published (1, 6), storing (1, 4) lets the next call stop
    // early, while (1, 6) would not match.
    published_head_put(state->mls(), conversation_id, local->generation, local->epoch);
    co_return;
  }

  // The service names its GroupInfo's position only when asked for the GroupInfo itself.
  core::ConversationStateQuery query = conversation_state_query(conversation_id, std::nullopt);
  query.want_group_info_blob = true;
  auto read_call = fetch_conversation_state(state, std::move(query));
  auto entry = co_await std::move(read_call);
  // Without the service's answer the upload is tried anyway. Its success is not recorded here, so
  // the next call compares again.
  if (!entry) {
    auto publishing = publish_group_info(state, conversation_id);
    if (auto done = co_await std::move(publishing); !done) {
      core::diag_logf("[mls] ensure_group_info_published: republish for {} failed: {}", conversation_id,
                      done.error().display());
    }
    co_return;
  }
  if (!entry->authorized) co_return;
  std::optional<core::GroupPosition> on_service;
  if (entry->group_info) {
    // The epoch arrives signed. Without the clamp, -1 would become the largest unsigned value and
    // make the service look ahead of this device; as 0 it can still lead to an upload.
    on_service = core::GroupPosition{entry->group_info->generation,
                                     static_cast<std::uint64_t>(std::max<std::int64_t>(0, entry->group_info->epoch))};
  }
  if (on_service && *on_service >= *local) {
    published_head_put(state->mls(), conversation_id, local->generation, local->epoch);
    co_return;
  }
  auto publishing = publish_group_info(state, conversation_id);
  auto done = co_await std::move(publishing);
  if (!done) {
    core::diag_logf("[mls] ensure_group_info_published: republish for {} (local head {}, published {}) failed: {}",
                    conversation_id, head_text(*local), optional_head_text(on_service), done.error().display());
    co_return;
  }
  // False means nothing was sent, for example because a commit was staged after the head was read,
  // and then nothing is recorded. If the group moved on before the export, the older position
  // recorded here no longer equals the local head, and the next call checks again.
  if (*done) published_head_put(state->mls(), conversation_id, local->generation, local->epoch);
}

}  // namespace venlox::engine::mls
