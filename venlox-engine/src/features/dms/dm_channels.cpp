/*
 * Carries out the DM commands: create, accept, leave, get and list. A command that changes
 * something posts to the service first and stops if that fails; the later local, MLS and realtime
 * steps log their failures and leave the result a success. Listings take the directory's lists,
 * date them by local messages and sort them. The local database is reached through a slot whose
 * mutex is held during use and whose connection may be absent, in which case the local step is
 * skipped.
 */
#include "venlox/engine/dms/dm_channels.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "venlox/api/rfc3339.hpp"
#include "venlox/api/ulid.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/bootstrap_call.hpp"
#include "venlox/core/ds/typed_call.hpp"
#include "venlox/core/server/directory.hpp"
#include "venlox/engine/catch_up_pass.hpp"
#include "venlox/engine/groups/membership.hpp"
#include "venlox/engine/ingest_run.hpp"
#include "venlox/engine/mls/ds_reads.hpp"
#include "venlox/engine/mls/external_join.hpp"
#include "venlox/engine/mls/group_creation.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/group_sweep.hpp"
#include "venlox/engine/mls/reconcile.hpp"
#include "venlox/engine/realtime/send_data.hpp"
#include "venlox/engine/safety/contact_pins.hpp"
#include "venlox/engine/stores/conversation_cache.hpp"
#include "venlox/engine/stores/message_store/latest_sent_at.hpp"

namespace venlox::engine::dms {

namespace asio = boost::asio;

namespace {

// The room belongs to a user, not to a DM, so a new DM can be announced to someone who does not
// know its id yet.
std::string inbox_room(std::string_view user_id) { return fmt::format("inbox-{}", user_id); }

// The new DM's group with this device alone in it, then the other members' devices added.
asio::awaitable<void> make_dm_group(std::shared_ptr<core::AppState> state, const std::string& dm_id,
                                    const std::string& creator_id) {
  // dm_id and creator_id are references held across suspension. The callers keep the strings alive
  // by awaiting this coroutine to its end.
  auto init_call = mls::init_mls_group(state, dm_id, creator_id);
  if (auto made = co_await std::move(init_call); !made) {
    core::diag_logf("[mls] create_dm_channel: mls group init failed (non-fatal): {}", made.error().display());
    // Without a group there is nothing to add the other devices to, so the reconcile is skipped.
    co_return;
  }
  // If this fails, the group made above stays; nothing here undoes it.
  auto reconcile_call = mls::reconcile_with_retry(state, dm_id, creator_id);
  if (auto reconciled = co_await std::move(reconcile_call); !reconciled) {
    core::diag_logf("[mls] create_dm_channel: reconcile failed: {}", reconciled.error().display());
  }
}

// Whether this device stores the DM's group; none while no account database is open.
asio::awaitable<std::optional<bool>> holds_local_group(core::AppState& state, const std::string& dm_id) {
  core::DatabaseSlot& slot = *state.db();
  // The lock ends with this coroutine, so the caller does not hold the database while it talks to
  // the service.
  auto db_turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::nullopt;
  co_return mls::has_mls_group(*slot.connection, dm_id);
}

// An existing DM that an earlier attempt made but whose answer was lost (or whose process
// died) may lack its MLS group here, at the service, or both. With no group state at the
// service this device makes the group as for a new DM (or, holding one already, publishes
// it through a reconcile); without a local group it joins the service's group from its
// published GroupInfo. A DM whose group is in place on both sides is left alone.
asio::awaitable<void> repair_existing_dm_group(std::shared_ptr<core::AppState> state, const std::string& dm_id,
                                               const std::string& creator_id) {
  auto local_call = holds_local_group(*state, dm_id);
  const std::optional<bool> local = co_await std::move(local_call);
  // An empty optional differs from false: with no database open it is unknown whether a group
  // exists, so neither making nor joining one is tried.
  if (!local) co_return;
  auto view_call = mls::fetch_catch_up(state, dm_id, false, false, false);
  auto view = co_await std::move(view_call);
  if (!view) {
    core::diag_logf("[mls] create_dm_channel: existing DM {} state read failed: {}", dm_id, view.error().display());
    co_return;
  }
  // For a user who is not authorized, missing heads do not show that the service lacks a group, so
  // nothing is made on that evidence.
  if (!view->authorized) co_return;
  // Either head is proof enough. With only group_info_head set, a device without the group goes on
  // to join instead of making a second one for the same DM.
  const bool service_has_group = view->head || view->group_info_head;
  if (*local && service_has_group) co_return;
  // Reached only when the service has no group, because the line above ended the case where both
  // sides have one.
  if (*local) {
    auto reconcile_call = mls::reconcile_with_retry(state, dm_id, creator_id);
    if (auto reconciled = co_await std::move(reconcile_call); !reconciled) {
      core::diag_logf("[mls] create_dm_channel: reconcile failed: {}", reconciled.error().display());
    }
    co_return;
  }
  if (!service_has_group) {
    auto make_call = make_dm_group(state, dm_id, creator_id);
    co_await std::move(make_call);
    co_return;
  }
  auto join_call = mls::external_join_group_locked(state, dm_id, creator_id);
  if (auto joined = co_await std::move(join_call); !joined) {
    core::diag_logf("[mls] create_dm_channel: external join of existing DM {} failed: {}", dm_id,
                    joined.error().display());
  }
}

asio::awaitable<void> pin_member_keys(std::shared_ptr<core::AppState> state, const DmChannel& dm,
                                      const std::string& creator_id) {
  std::vector<std::string> others;
  for (const auto& m : dm.members) {
    if (m.user_id != creator_id) others.push_back(m.user_id);
  }
  // A DM whose only listed member is the creator has no keys to pin, so no call is made.
  if (others.empty()) co_return;
  auto pin_call = safety::batch_check_and_pin_account_keys(state, std::move(others));
  if (auto pinned = co_await std::move(pin_call); !pinned) {
    core::diag_logf("[safety] create_dm_channel: batch pin failed: {}", pinned.error().display());
  }
}

// Only publishes: the tasks are spawned, so create_dm_channel neither waits for delivery nor
// learns of a failure.
void announce_dm(const std::shared_ptr<core::AppState>& state, const DmChannel& dm, const std::string& creator_id) {
  std::optional<std::string> sender_username;
  auto creator = std::ranges::find(dm.members, creator_id, &DmChannelMember::user_id);
  // If the creator is not among the members the name stays empty and the event carries a null in
  // its place.
  if (creator != dm.members.end()) sender_username = creator->username;
  for (const auto& m : dm.members) {
    if (m.user_id == creator_id) continue;
    realtime::spawn_realtime_publish(state, inbox_room(m.user_id), dm_created_event(dm.id, sender_username, creator_id));
  }
  // The creator's own inbox is told as well, without a username, so whatever else listens there
  // learns of the DM.
  realtime::spawn_realtime_publish(state, inbox_room(creator_id), dm_created_event(dm.id, std::nullopt, creator_id));
}

std::vector<DmChannel> from_wires(const std::vector<core::DmChannelWire>& wires) {
  std::vector<DmChannel> out;
  out.reserve(wires.size());
  for (const auto& wire : wires) out.push_back(dm_channel_from_wire(wire));
  return out;
}

// Dates each DM by its latest local message; a failed read leaves the creation times.
asio::awaitable<void> apply_local_activity(core::AppState& state, std::vector<DmChannel>& dms) {
  core::DatabaseSlot& slot = *state.db();
  auto db_turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return;
  std::vector<std::string> ids;
  ids.reserve(dms.size());
  for (const auto& dm : dms) ids.push_back(dm.id);
  // One read covers all the ids, so the lock is taken once and not once for each DM.
  auto latest = message_store::latest_sent_at_by_conversation(*slot.connection, ids);
  if (!latest) {
    core::diag_logf("[dm] activity order: local read failed: {}", latest.error().display());
    co_return;
  }
  for (auto& dm : dms) {
    // A DM with no local message is not in the map and keeps its creation time. One created today
    // and still empty is therefore listed above one whose last message came yesterday.
    if (auto found = latest->find(dm.id); found != latest->end()) dm.last_activity_at = found->second;
  }
}

// The listed DMs, latest activity first.
asio::awaitable<std::vector<DmChannel>> dms_by_local_activity(core::AppState& state,
                                                              const std::vector<core::DmChannelWire>& wires) {
  std::vector<DmChannel> dms = from_wires(wires);
  auto activity_call = apply_local_activity(state, dms);
  co_await std::move(activity_call);
  // Has to follow the step above, since the sort reads the last_activity_at values it may have
  // replaced.
  sort_dms_by_activity(dms);
  co_return dms;
}

// Each DM named after its first member other than the user; a DM of the user and one other
// member also records that member as its peer.
asio::awaitable<void> cache_dm_names(core::AppState& state, const std::vector<DmChannel>& dms,
                                     const std::string& user_id) {
  if (dms.empty()) co_return;
  std::vector<core::ConversationCacheEntry> rows;
  std::vector<DmPeer> peers;
  rows.reserve(dms.size());
  for (const auto& dm : dms) {
    auto other = std::ranges::find_if(dm.members, [&](const DmChannelMember& m) { return m.user_id != user_id; });
    // With no other member, or one without a username, the row is still written, with an empty
    // name.
    std::string name = other != dm.members.end() ? other->username.value_or("") : "";
    rows.push_back(core::ConversationCacheEntry{.id = dm.id, .kind = "dm", .name = std::move(name)});
    // Two members are not enough by themselves: if the list held two people and neither was the
    // user, the first would wrongly be taken for the peer. So the user has to be found in it too.
    const bool of_two = dm.members.size() == 2 && other != dm.members.end() &&
                        std::ranges::any_of(dm.members, [&](const DmChannelMember& m) { return m.user_id == user_id; });
    if (of_two) peers.push_back(DmPeer{.dm_id = dm.id, .peer_user_id = other->user_id});
  }
  core::DatabaseSlot& slot = *state.db();
  // Rows and peers are fully built before this point, which keeps the lock to the writes alone.
  auto db_turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return;
  write_conversation_cache_rows(*slot.connection, rows);
  write_dm_peers(*slot.connection, peers);
}

}  // namespace

nlohmann::ordered_json dm_created_event(const std::string& dm_id, const std::optional<std::string>& sender_username,
                                        const std::string& sender_id) {
  nlohmann::ordered_json event;
  event["type"] = "dm_created";
  event["conversation_id"] = dm_id;
  // The key is present even when there is no name, so a receiver can tell the value is null
  // without testing for the key.
  event["sender_username"] = api::text_or_null(sender_username);
  event["sender_id"] = sender_id;
  return event;
}

asio::awaitable<core::CoreResult<DmChannel>> create_dm_channel(std::shared_ptr<core::AppState> state,
                                                               std::string creator_id,
                                                               std::vector<std::string> member_ids) {
  // all_of is also true for an empty list, so an empty list and one that only repeats the creator
  // are both refused. A list of the creator and one other user passes.
  if (std::ranges::all_of(member_ids, [&](const std::string& id) { return id == creator_id; })) {
    co_return std::unexpected(
        core::CoreError::user_detail(core::CoreErrorCode::DmWithSelf, "cannot create a DM with only yourself"));
  }
  // This id is a proposal. If the DM already exists the answer can carry another id, so the steps
  // after the post use dm.id and not the request's.
  auto id = api::new_ulid();
  if (!id) co_return std::unexpected(core::CoreError::crypto("dm id: random source failed"));
  // member_ids is moved away here; from now on the members are those in the service's answer.
  const core::CreateDmRequest request{
      .id = std::move(*id), .creator_id = creator_id, .member_ids = std::move(member_ids), .created_at = api::now_rfc3339()};
  const std::string path(core::kDmCreatePath);
  auto post_call = core::ds_typed_read_text(state, path, core::RequestClass::Write, api::to_wire_json(request));
  auto text = co_await std::move(post_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto answer = core::read_created_dm(*text);
  if (!answer) co_return std::unexpected(core::ds_decode_error(path, answer.error()));
  // The caller is told of a pending request, and no group, pin or announcement is made for it.
  if (std::holds_alternative<core::CreatedDmBlocked>(*answer)) {
    co_return std::unexpected(core::CoreError::message("message request pending"));
  }
  // Refers into answer, which stays in the coroutine's frame, so created.existing is still valid
  // below.
  const auto& created = std::get<core::CreatedDmOk>(*answer);
  DmChannel dm = dm_channel_from_created(created, creator_id, request.created_at);

  // The service holds the DM now: what follows never fails the command.
  if (created.existing) {
    auto repair_call = repair_existing_dm_group(state, dm.id, creator_id);
    co_await std::move(repair_call);
  } else {
    auto make_call = make_dm_group(state, dm.id, creator_id);
    co_await std::move(make_call);
  }
  auto pin_call = pin_member_keys(state, dm, creator_id);
  co_await std::move(pin_call);
  // Comes after the group work, so a member who reacts to the event at once can find the group at
  // the service if making it succeeded.
  announce_dm(state, dm, creator_id);
  co_return dm;
}

// The acceptance is recorded at the service first; only then does this device catch up on the
// conversation and check its group. A failure in either later step is logged, and the request
// stays accepted.
asio::awaitable<core::CoreResult<void>> accept_dm_request(std::shared_ptr<core::AppState> state,
                                                          std::string dm_channel_id, std::string user_id) {
  const core::AcceptDmRequest request{
      .dm_channel_id = dm_channel_id, .user_id = user_id, .accepted_at = api::now_rfc3339()};
  auto post_call =
      core::ds_post_only(state, std::string(core::kDmAcceptPath), core::RequestClass::Write, api::to_wire_json(request));
  if (auto posted = co_await std::move(post_call); !posted) co_return std::unexpected(std::move(posted.error()));

  // Goes to the accepting user's own inbox, not the other member's, with that user as the sender
  // and no username.
  realtime::spawn_realtime_publish(state, inbox_room(user_id), dm_created_event(dm_channel_id, std::nullopt, user_id));
  // Runs before the sweep so that the sweep works from the newest group state this device could
  // take in.
  auto ingest_call = ingest_conversation_guarded(state, dm_channel_id, user_id, IngestContext{});
  if (auto caught_up = co_await std::move(ingest_call); !caught_up) {
    core::diag_logf("[mls] accept_dm_request: catch-up for {}: {}", dm_channel_id, caught_up.error().display());
  }
  // Not conditional on the catch-up: it also runs when that failed, as a second chance to get the
  // group in order.
  auto sweep_call = mls::sweep_and_reconcile(state, dm_channel_id, user_id);
  if (auto swept = co_await std::move(sweep_call); !swept) {
    core::diag_logf("[mls] accept_dm_request: re-add backstop for {}: {}", dm_channel_id, swept.error().display());
  }
  co_return core::CoreResult<void>{};
}

asio::awaitable<core::CoreResult<void>> leave_dm_channel(std::shared_ptr<core::AppState> state,
                                                         std::string dm_channel_id, std::string user_id) {
  const core::LeaveDmRequest request{.dm_channel_id = dm_channel_id, .user_id = user_id};
  auto post_call =
      core::ds_post_only(state, std::string(core::kDmLeavePath), core::RequestClass::Write, api::to_wire_json(request));
  // Leaving at the service comes first. If it is refused, the local group is untouched and the
  // command can simply be tried again.
  if (auto posted = co_await std::move(post_call); !posted) co_return std::unexpected(std::move(posted.error()));

  // From here the user has left whatever happens: a group that could not be forgotten is logged,
  // and the event below is still sent.
  auto forget_call = groups::leave_local_group(state, dm_channel_id);
  if (auto forgotten = co_await std::move(forget_call); !forgotten) {
    core::diag_logf("[mls] leave_dm_channel: forget local group {}: {}", dm_channel_id, forgotten.error().display());
  }
  nlohmann::ordered_json left;
  left["type"] = "membership_changed";
  left["conversation_id"] = dm_channel_id;
  left["kind"] = "leave";
  // Sent to the conversation itself, unlike the creation event, which goes to inboxes.
  realtime::spawn_send_data_task(state, dm_channel_id, std::move(left));
  co_return core::CoreResult<void>{};
}

asio::awaitable<core::CoreResult<DmChannel>> get_dm_channel(std::shared_ptr<core::AppState> state,
                                                            std::string dm_channel_id) {
  // Sets the second flag, which the repair path leaves false, and reads the dm that path does not
  // use.
  auto read_call = mls::fetch_catch_up(state, dm_channel_id, false, true, false);
  auto answer = co_await std::move(read_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The fetch can succeed without containing a DM, which is turned into an error so that the
  // caller never receives an empty channel.
  if (!answer->dm) co_return std::unexpected(core::CoreError::message(fmt::format("DM channel not found: {}", dm_channel_id)));
  co_return dm_channel_from_wire(*answer->dm);
}

// Takes the database lock twice, once to date the DMs and once to store their names, and frees it
// in between. Each step copes by itself with a missing connection, so the list is returned even
// when no account database is open.
asio::awaitable<core::CoreResult<std::vector<DmChannel>>> list_dm_channels(std::shared_ptr<core::AppState> state,
                                                                           std::string user_id) {
  auto read_call = core::directory_bootstrap_or_saved(*state, user_id, core::fetch_directory_bootstrap_for);
  auto lists = co_await std::move(read_call);
  if (!lists) co_return std::unexpected(std::move(lists.error()));
  auto ordered_call = dms_by_local_activity(*state, lists->dms);
  std::vector<DmChannel> dms = co_await std::move(ordered_call);
  auto cache_call = cache_dm_names(*state, dms, user_id);
  co_await std::move(cache_call);
  co_return dms;
}

// An empty optional means there are no saved lists, while an empty vector means the saved lists
// hold no DMs. Unlike list_dm_channels, this leaves the name and peer caches alone.
asio::awaitable<std::optional<std::vector<DmChannel>>> list_saved_dm_channels(std::shared_ptr<core::AppState> state,
                                                                              std::string user_id) {
  auto lists_call = core::saved_directory_lists(*state, std::move(user_id));
  auto lists = co_await std::move(lists_call);
  if (!lists) co_return std::nullopt;
  auto ordered_call = dms_by_local_activity(*state, lists->dms);
  co_return co_await std::move(ordered_call);
}

// Requests keep the service's order and their creation time as activity: they are neither dated by
// local messages, sorted nor cached.
asio::awaitable<core::CoreResult<std::vector<DmChannel>>> list_dm_requests(std::shared_ptr<core::AppState> state,
                                                                           std::string user_id) {
  auto read_call = core::fetch_directory_bootstrap(state, std::move(user_id));
  auto answer = co_await std::move(read_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return from_wires(answer->dm_requests);
}

}  // namespace venlox::engine::dms
