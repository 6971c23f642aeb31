/*
 * Creates, edits, deletes, lists and looks up groups by posting requests to the service and
 * decoding what comes back. Creation is the involved path: the ids are minted here, a record of
 * the creation is written before the request goes out, and the first MLS group is built once the
 * service has accepted, all under that group's lock. A record that a failure or a crash leaves
 * behind is worked off later by a spawned task, which then runs the reconcile and the inbox
 * announcement itself. The listings all draw on the directory lists, and the two that return
 * channels share one conversion.
 */
#include "venlox/engine/groups/groups.hpp"

#include <fmt/core.h>

#include "venlox/api/rfc3339.hpp"
#include "venlox/api/ulid.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/bootstrap_call.hpp"
#include "venlox/core/ds/ds_refused.hpp"
#include "venlox/core/ds/typed_call.hpp"
#include "venlox/engine/groups/authz.hpp"
#include "venlox/engine/groups/change_notice.hpp"
#include "venlox/engine/mls/group_creation.hpp"
#include "venlox/engine/mls/group_lock.hpp"
#include "venlox/engine/realtime/send_data.hpp"
#include "venlox/engine/mls/reconcile.hpp"
#include "venlox/engine/mls/unfinished_creation.hpp"
#include "venlox/engine/realtime/room_publish.hpp"
#include "venlox/engine/stores/conversation_cache.hpp"
#include "crash_point.hpp"

namespace venlox::engine::groups {

namespace asio = boost::asio;

namespace {

// The caller's word ends up in the error text: "group" gives "group id: random source failed".
core::CoreResult<std::string> fresh_ulid(std::string_view what) {
  auto id = api::new_ulid();
  if (!id) return std::unexpected(core::CoreError::crypto(fmt::format("{} id: random source failed", what)));
  return std::move(*id);
}

// Keeps three outcomes apart: an id not wanted is a success holding nullopt, a wanted one is a
// success holding the id, and a failed random source is an error. Callers test the outer result
// first and can then pass the inner optional on as it is.
core::CoreResult<std::optional<std::string>> fresh_ulid_if(bool wanted, std::string_view what) {
  if (!wanted) return std::optional<std::string>();
  auto id = fresh_ulid(what);
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<std::string>(std::move(*id));
}

// Leaves the entry intact, since load_user_groups hands the same list to the channel name cache
// after the conversion.
GroupWithChannels with_channels(const core::GroupWithChannelsWire& entry) {
  return GroupWithChannels{.group = entry.group,
                           .current_user_role = entry.role,
                           .channels = entry.channels,
                           .categories = entry.categories};
}

// The listed channels' names, cached under the database slot when an account database is
// open; skipped silently otherwise.
asio::awaitable<void> cache_channel_names(core::AppState& state, const std::vector<core::GroupWithChannelsWire>& groups) {
  const auto rows = core::directory_channel_entries(groups);
  // With nothing to write, the database mutex is not taken at all.
  if (rows.empty()) co_return;
  core::DatabaseSlot& slot = *state.db();
  // The turn lasts to the end of the coroutine, so the connection is checked and written to under
  // one hold of the mutex.
  auto db_turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return;
  write_conversation_cache_rows(*slot.connection, rows);
}

// Tells a request that was turned down from one whose outcome is unknown. An error that carries no
// DsRefused gives false, and so does a refusal marked transient. A 403 that is not marked
// transient gives true, and create_group then drops its record. Answering true too freely would
// lose the record of a group the service may in fact hold.
bool definitely_refused(const core::CoreError& error) {
  const auto* refused = error.downcast<core::DsRefused>();
  // 408 (request timeout) and 429 (too many requests) are named on their own, so they count as
  // undecided whatever is_transient() says of them.
  return refused && !refused->is_transient() && refused->status != 408 && refused->status != 429;
}

// Settles every recorded creation; a finished one gets what its creation would have done
// next: the reconcile and the inbox announcement.
asio::awaitable<void> settle_recorded_creations(std::shared_ptr<core::AppState> state) {
  auto list_call = mls::recorded_creations(state);
  // The list is read once. A creation recorded while the loop is running is not visited by this
  // pass.
  const auto recorded = co_await std::move(list_call);
  for (const auto& creation : recorded) {
    auto settle_call = mls::settle_unfinished_creation(state, creation.conversation_id);
    auto settled = co_await std::move(settle_call);
    // One creation that cannot be settled does not hold up the rest: it is logged and the loop
    // moves on.
    if (!settled) {
      core::diag_logf("[mls] create_group: the interrupted creation of {} stays for later: {}",
                      creation.conversation_id, settled.error().display());
      continue;
    }
    // With any other outcome there is no finished group to work on, so neither the reconcile nor
    // the announcement follows.
    if (*settled != mls::CreationSettled::Finished) continue;
    auto reconcile_call = mls::reconcile_with_retry(state, creation.conversation_id, creation.user_id);
    // A failed reconcile is only logged; the announcement below goes out all the same.
    if (auto reconciled = co_await std::move(reconcile_call); !reconciled) {
      core::diag_logf("[mls] create_group: reconcile failed: {}", reconciled.error().display());
    }
    // The target is the prefix joined to the user id, so user "u1" gives "inbox-u1". create_group
    // builds the same name, and the two have to stay alike for the owner to be reached both ways.
    realtime::spawn_realtime_publish(state, "inbox-" + creation.user_id,
                                realtime::membership_changed_event(creation.conversation_id));
  }
}

}  // namespace

nlohmann::ordered_json group_json(const core::GroupWire& group) { return api::to_wire_json(group); }

namespace {
// The group's own keys first, then the reader's role and the group's channels and categories.
constexpr api::WireField<GroupWithChannels> kGroupWithChannelsFields[] = {
    api::flatten<&GroupWithChannels::group>(),
    api::field<&GroupWithChannels::current_user_role>("current_user_role"),
    api::field<&GroupWithChannels::channels>("channels"), api::field<&GroupWithChannels::categories>("categories")};
constexpr api::WireRecord<GroupWithChannels> kGroupWithChannels{"struct GroupWithChannels", kGroupWithChannelsFields};
}  // namespace

// The argument carries no data and only selects this overload. The returned reference stays valid,
// because the record is a constant at namespace scope.
const api::WireRecord<GroupWithChannels>& wire_record(std::type_identity<GroupWithChannels>) {
  return kGroupWithChannels;
}

nlohmann::ordered_json group_with_channels_json(const GroupWithChannels& group) { return api::to_wire_json(group); }

nlohmann::ordered_json group_preview_json(const core::GroupPreview& preview) { return api::to_wire_json(preview); }

// Builds the whole request before anything is stored or sent, so a failed random source leaves
// nothing to undo. Minting the ids on this side gives create_group a group id to lock and record
// before the service has heard of the group. With only the text channel wanted, the request holds
// a text channel id and an empty optional for the voice channel.
core::CoreResult<core::CreateGroupRequest> new_group_request(std::string name, std::optional<std::string> description,
                                                             std::string owner_id, bool default_text_channel,
                                                             bool default_voice_channel) {
  auto id = fresh_ulid("group");
  if (!id) return std::unexpected(std::move(id.error()));
  // Taken once: create_group returns this same text as the group's creation time.
  std::string created_at = api::now_rfc3339();
  auto text_channel = fresh_ulid_if(default_text_channel, "channel");
  if (!text_channel) return std::unexpected(std::move(text_channel.error()));
  auto voice_channel = fresh_ulid_if(default_voice_channel, "channel");
  if (!voice_channel) return std::unexpected(std::move(voice_channel.error()));
  return core::CreateGroupRequest{.id = std::move(*id),
                                  .name = std::move(name),
                                  .description = std::move(description),
                                  .owner_id = std::move(owner_id),
                                  .default_text_channel_id = std::move(*text_channel),
                                  .default_voice_channel_id = std::move(*voice_channel),
                                  .created_at = std::move(created_at)};
}

// Fails only while the ids, the lock, the record or the post can fail. Once the post is accepted
// the caller gets a success, even if the MLS group, the key minting or the reconcile goes wrong;
// those failures are logged. The returned record is put together from the request, not from an
// answer of the service.
asio::awaitable<core::CoreResult<core::GroupWire>> create_group(std::shared_ptr<core::AppState> state,
                                                                std::string name,
                                                                std::optional<std::string> description,
                                                                std::string owner_id, bool default_text_channel,
                                                                bool default_voice_channel) {
  // owner_id is copied here, not moved, because every later step down to the returned record still
  // needs it.
  auto request = new_group_request(std::move(name), std::move(description), owner_id, default_text_channel,
                                   default_voice_channel);
  if (!request) co_return std::unexpected(std::move(request.error()));
  const std::string group_id = request->id;
  // Carries the outcome of the MLS creation out of the locked block. The minting and the reconcile
  // run only when it is true.
  bool made = false;
  {
    // The group's turn covers the whole creation, so settling an interrupted one never
    // meets it half done.
    auto lock_call = mls::with_group_lock(*state, group_id);
    // The lock object lives to the end of this block, so the group's turn is over before the state
    // lock is requested further down.
    auto lock = co_await std::move(lock_call);
    if (!lock) co_return std::unexpected(std::move(lock.error()));
    // The record has to be in place before the post. In the other order, a crash between the two
    // would leave a group at the service with nothing here to settle it from. If the record cannot
    // be written, the service is not asked at all.
    auto record_call = mls::record_creation(state, group_id, owner_id);
    if (auto recorded = co_await std::move(record_call); !recorded) co_return std::unexpected(recorded.error());
    crash_point("create_group:1");
    auto post_call = core::ds_post_only(state, std::string(core::kGroupsCreatePath), core::RequestClass::Write,
                                        api::to_wire_json(*request));
    if (auto posted = co_await std::move(post_call); !posted) {
      // Only a definite refusal means the service holds no group. A transient answer (a
      // server error, a timeout, a rate limit) or a failure on the way may come after the
      // service stored it: the record stays, and settling it asks the service.
      if (definitely_refused(posted.error())) {
        auto forget_call = mls::forget_creation(state, group_id);
        co_await std::move(forget_call);
      }
      // Reached with the record dropped or kept, and the caller is not told which. With a kept
      // record the group may still turn up later, although this call returned an error.
      co_return std::unexpected(std::move(posted.error()));
    }
    crash_point("create_group:2");

    // The service holds the group now: what follows is best effort, and what a failure or
    // a crash leaves undone is finished by settling the record.
    auto init_call = mls::create_first_group(state, group_id, owner_id);
    if (auto created = co_await std::move(init_call); !created) {
      core::diag_logf("[mls] create_group: mls group init failed (non-fatal): {}", created.error().display());
    } else {
      made = true;
      // There are two answers here: the call succeeding sets made, and the flag inside decides
      // whether the record may go. A success holding false still leads to the minting and the
      // reconcile, but leaves the record for settling.
      if (*created) {
        auto forget_call = mls::forget_creation(state, group_id);
        co_await std::move(forget_call);
      }
    }
  }
  if (made) {
    // The keys the hooks mint for the new group come under the same state lock as its
    // creation, so another process of the account finds them with the group.
    auto state_lock_call = mls::acquire_state_lock(*state);
    auto state_lock = co_await std::move(state_lock_call);
    // A missing state lock costs only the minting; the reconcile below still runs.
    if (!state_lock) {
      core::diag_logf("[mls] create_group: keys not minted at creation: {}", state_lock.error().display());
    } else {
      auto minting = mls::announce_group_created(state, group_id, owner_id);
      co_await std::move(minting);
    }
    // The state lock, if it was acquired, is still held here: state_lock belongs to the enclosing
    // block and ends with it.
    auto reconcile_call = mls::reconcile_with_retry(state, group_id, owner_id);
    if (auto reconciled = co_await std::move(reconcile_call); !reconciled) {
      core::diag_logf("[mls] create_group: reconcile failed: {}", reconciled.error().display());
    }
  }
  // Sent even when no MLS group was made, because the service holds the group by now. If the
  // record stayed, settling it can send the same event again.
  realtime::spawn_realtime_publish(state, "inbox-" + owner_id, realtime::membership_changed_event(group_id));

  co_return core::GroupWire{.id = request->id,
                            .name = request->name,
                            .description = request->description,
                            .owner_id = owner_id,
                            .created_at = request->created_at};
}

// Returns without waiting for the settling. The coroutine takes its own shared pointer by value,
// so it keeps the state alive and does not depend on the lambda that started it.
void spawn_settle_unfinished_creations(std::shared_ptr<core::AppState> state) {
  state->spawn([state]() { return settle_recorded_creations(state); });
}

// Returns the group as the service describes it after the change, unlike create_group, which
// answers from its own request. A name, description or icon the caller did not give stays an empty
// optional in the request.
asio::awaitable<core::CoreResult<core::GroupWire>> update_group(std::shared_ptr<core::AppState> state,
                                                                std::string group_id, std::string requester_id,
                                                                std::optional<std::string> name,
                                                                std::optional<std::string> description,
                                                                std::optional<std::string> icon_url) {
  auto check_call = require_group_admin(state, group_id, requester_id, "update group settings");
  if (auto allowed = co_await std::move(check_call); !allowed) co_return std::unexpected(std::move(allowed.error()));
  const core::UpdateGroupRequest request{.group_id = group_id,
                                         .requester_id = requester_id,
                                         .name = std::move(name),
                                         .description = std::move(description),
                                         .icon_url = std::move(icon_url)};
  const std::string path(core::kGroupsUpdatePath);
  auto read_call = core::ds_typed_read_text(state, path, core::RequestClass::Write, api::to_wire_json(request));
  auto text = co_await std::move(read_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto updated = core::read_updated_group(*text);
  // The service has already answered the write at this point, so a decoding error does not mean
  // that the group is unchanged.
  if (!updated) co_return std::unexpected(core::ds_decode_error(path, core::kBodyDecodingError));

  // Comes after both checks on the answer, so no notice goes out for a change that was turned
  // down.
  auto notice_call = notify_group_changed(state, group_id, "update_group");
  co_await std::move(notice_call);
  co_return core::GroupWire{.id = std::move(updated->id),
                            .name = std::move(updated->name),
                            .description = std::move(updated->description),
                            .owner_id = std::move(updated->owner_id),
                            .created_at = std::move(updated->created_at)};
}

// Only asks the service: no local MLS state is touched here and no event is published. After the
// admin check, the result of the post is the result of the call.
asio::awaitable<core::CoreResult<void>> delete_group(std::shared_ptr<core::AppState> state, std::string group_id,
                                                     std::string requester_id) {
  auto check_call = require_group_admin(state, group_id, requester_id, "delete the group");
  if (auto allowed = co_await std::move(check_call); !allowed) co_return std::unexpected(std::move(allowed.error()));
  // Both ids can be moved now, because the admin check that needed them has finished.
  const core::DeleteGroupRequest request{.group_id = std::move(group_id), .requester_id = std::move(requester_id)};
  auto post_call = core::ds_post_only(state, std::string(core::kGroupsDeletePath), core::RequestClass::Write,
                                      api::to_wire_json(request));
  co_return co_await std::move(post_call);
}

// Keeps just the group records of the directory lists. Unlike load_user_groups, it leaves the
// channel name cache as it is.
asio::awaitable<core::CoreResult<std::vector<core::GroupWire>>> list_user_groups(std::shared_ptr<core::AppState> state,
                                                                                 std::string user_id) {
  auto read_call = core::directory_bootstrap_or_saved(*state, std::move(user_id), core::fetch_directory_bootstrap_for);
  auto lists = co_await std::move(read_call);
  if (!lists) co_return std::unexpected(std::move(lists.error()));
  co_return core::directory_group_records(lists->groups);
}

asio::awaitable<core::CoreResult<std::vector<GroupWithChannels>>> load_user_groups(
    std::shared_ptr<core::AppState> state, std::string user_id) {
  auto read_call = core::directory_bootstrap_or_saved(*state, std::move(user_id), core::fetch_directory_bootstrap_for);
  auto lists = co_await std::move(read_call);
  if (!lists) co_return std::unexpected(std::move(lists.error()));
  std::vector<GroupWithChannels> out;
  out.reserve(lists->groups.size());
  for (const auto& entry : lists->groups) out.push_back(with_channels(entry));
  // The cache step works on references to the state and to lists, so both have to stay alive in
  // this frame until the await is over. It reports no result, and a closed database does not keep
  // the list from the caller.
  auto cache_call = cache_channel_names(*state, lists->groups);
  co_await std::move(cache_call);
  co_return out;
}

// Works from the saved lists alone. Nullopt means there was no saved listing to use, while an
// empty vector is a saved listing without groups; callers should keep the two apart.
asio::awaitable<std::optional<std::vector<GroupWithChannels>>> load_saved_user_groups(
    std::shared_ptr<core::AppState> state, std::string user_id) {
  auto lists_call = core::saved_directory_lists(*state, std::move(user_id));
  auto lists = co_await std::move(lists_call);
  if (!lists) co_return std::nullopt;
  std::vector<GroupWithChannels> out;
  out.reserve(lists->groups.size());
  for (const auto& entry : lists->groups) out.push_back(with_channels(entry));
  co_return out;
}

// Three failures stay distinct: the call itself, a body that cannot be decoded, and a readable
// answer without a group. The last becomes a message naming the slug, for example "No group found
// with slug 'chess'".
asio::awaitable<core::CoreResult<core::GroupPreview>> search_group_by_slug(std::shared_ptr<core::AppState> state,
                                                                           std::string slug) {
  // slug is not moved into the request, since the not-found message still quotes it.
  const core::GroupBySlugRequest request{.slug = slug};
  const std::string path(core::kGroupBySlugPath);
  auto read_call = core::ds_typed_read_text(state, path, core::RequestClass::Read, api::to_wire_json(request));
  auto text = co_await std::move(read_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto answer = core::read_group_by_slug_response(*text);
  if (!answer) co_return std::unexpected(core::ds_decode_error(path, core::kBodyDecodingError));
  if (!answer->group) co_return std::unexpected(core::CoreError::message(fmt::format("No group found with slug '{}'", slug)));
  co_return std::move(*answer->group);
}

}  // namespace venlox::engine::groups
