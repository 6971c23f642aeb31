/*
 * Lists a user's devices, tells whether the current one is still registered, and revokes others. A
 * revocation goes to the service first; only after it has succeeded do the security event, the
 * realtime notice and a background pass over the user's conversations follow. That pass brings
 * each conversation up to date and reconciles its group so that the revoked device's leaf is
 * removed. One pass runs at a time per session slot, and requests arriving meanwhile are folded
 * into a further round.
 */
#include "venlox/engine/account/devices.hpp"

#include <array>
#include <chrono>
#include <mutex>
#include <utility>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/accounts_index.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/current_device.hpp"
#include "venlox/core/ds/account_calls.hpp"
#include "venlox/core/ds/directory_conversations_call.hpp"
#include "venlox/core/ds/mls_state_calls.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/session_slots.hpp"
#include "venlox/core/bounded_tasks.hpp"
#include "venlox/engine/ingest_run.hpp"
#include "venlox/engine/realtime/send_data.hpp"
#include "venlox/engine/mls/reconcile.hpp"

namespace venlox::engine {

namespace {

namespace asio = boost::asio;
using core::CoreError;
using core::CoreResult;

// With ten conversations, at most four are being caught up and reconciled at the same moment.
constexpr std::size_t kLeafRemovalConcurrency = 4;

// The opening parenthesis belongs to each suffix, so "(macos)" does not also end with "(ios)" and
// the order of the entries makes no difference.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kPlatformSuffixes = {{
    {"(macos)", "macOS desktop"},
    {"(windows)", "Windows desktop"},
    {"(linux)", "Linux desktop"},
    {"(ios)", "iOS device"},
    {"(android)", "Android device"},
}};

// One pass per account session; the flag asks the running pass to go round once more.
struct LeafRemovalSlot {
  // Guards both flags, which have to be read and changed together. It is an ordinary thread mutex,
  // so it must not be held across a `co_await`.
  std::mutex mutex;
  bool in_flight = false;
  bool rerun = false;
};

asio::awaitable<void> leaf_removal_round(std::shared_ptr<core::AppState> state, const std::string& user_id) {
  auto list_call = core::ds_directory_conversations(
      state, core::DirectoryConversationsRequest{.user_id = user_id, .dm_with_user_id = std::nullopt});
  auto listed = co_await std::move(list_call);
  if (!listed) {
    core::diag_logf("[revoke_device] listing conversations failed: {} \u2014 the sweep will evict the leaf",
                    listed.error().display());
    co_return;
  }
  std::vector<std::string> conversations = std::move(listed->group_ids);
  conversations.insert(conversations.end(), listed->dm_ids.begin(), listed->dm_ids.end());
  const auto started = std::chrono::steady_clock::now();
  // The lambda refers to `conversations` and `user_id` without copying them. That holds because
  // the run is awaited to its end in this coroutine, whose frame keeps the list alive.
  auto run_call = core::run_bounded(
      conversations.size(), kLeafRemovalConcurrency,
      [state, &conversations, &user_id](std::size_t i) -> asio::awaitable<void> {
        // The reconcile works from this device's copy of the group: one that has not taken the
        // commits since (the revoked device's own join, say) holds no leaf of it to remove.
        auto catch_up_call = ingest_conversation_guarded(state, conversations[i], user_id, IngestContext{});
        // A failed catch-up is logged and the reconcile is still tried on the copy at hand.
        // Neither failure leaves the lambda as an error, so one bad conversation doesn't stop the
        // others.
        if (auto caught_up = co_await std::move(catch_up_call); !caught_up) {
          core::diag_logf("[revoke_device] catch-up of {} failed: {}", conversations[i], caught_up.error().display());
        }
        auto reconcile_call = mls::reconcile_with_retry(state, conversations[i], user_id);
        auto reconciled = co_await std::move(reconcile_call);
        if (!reconciled) {
          core::diag_logf("[revoke_device] reconcile {} failed: {}", conversations[i], reconciled.error().display());
        }
      });
  co_await std::move(run_call);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  core::diag_logf("[revoke_device] leaf removal pass over {} conversation(s) took {} ms", conversations.size(),
                  elapsed.count());
}

asio::awaitable<void> leaf_removal_pass(std::shared_ptr<core::AppState> state, std::string user_id) {
  const auto slot = core::session_slots_of<LeafRemovalSlot>(*state);
  for (;;) {
    auto round_call = leaf_removal_round(state, user_id);
    co_await std::move(round_call);
    // Testing `rerun` and clearing `in_flight` must happen under one lock. Otherwise a request
    // could arrive between the two, see a pass still running, set the flag and have no one left to
    // read it. The lock is released at the end of each turn, before the next round suspends.
    std::lock_guard lock(slot->mutex);
    // The flag doesn't count: three requests made during one round lead to a single further round.
    if (slot->rerun) {
      slot->rerun = false;
      continue;
    }
    slot->in_flight = false;
    co_return;
  }
}

}  // namespace

namespace {
constexpr api::WireField<DeviceListItem> kDeviceListItemFields[] = {
    api::field<&DeviceListItem::device_id>("device_id"), api::field<&DeviceListItem::device_name>("device_name"),
    api::field<&DeviceListItem::created_at>("created_at"), api::field<&DeviceListItem::last_seen>("last_seen"),
    api::field<&DeviceListItem::is_current>("is_current")};
constexpr api::WireRecord<DeviceListItem> kDeviceListItem{"struct DeviceListItem", kDeviceListItemFields};
}  // namespace

const api::WireRecord<DeviceListItem>& wire_record(std::type_identity<DeviceListItem>) { return kDeviceListItem; }

api::ordered_json device_list_json(const std::vector<DeviceListItem>& devices) { return api::to_wire_json(devices); }

asio::awaitable<CoreResult<std::vector<DeviceListItem>>> list_user_devices(std::shared_ptr<core::AppState> state,
                                                                           std::string user_id) {
  const std::optional<std::string> current = co_await state->ds().device_id.get();
  auto read_call = core::ds_read_devices(state, core::DevicesQuery{.user_id = user_id});
  auto rows = co_await std::move(read_call);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::vector<DeviceListItem> out;
  out.reserve(rows->size());
  for (core::DeviceRow& row : *rows) {
    // Compared before `device_id` is moved out of the row. When the current device is unknown, no
    // entry is marked.
    const bool is_current = current && *current == row.device_id;
    out.push_back(DeviceListItem{.device_id = std::move(row.device_id),
                                 .device_name = std::move(row.device_name),
                                 .created_at = std::move(row.created_at),
                                 .last_seen = std::move(row.last_seen),
                                 .is_current = is_current});
  }
  co_return out;
}

asio::awaitable<CoreResult<bool>> is_current_device_registered(std::shared_ptr<core::AppState> state,
                                                               std::string user_id) {
  const std::optional<std::string> current = co_await state->ds().device_id.get();
  // Without a device id there is no registration that could have been withdrawn, so the answer is
  // true and no revocation is noted.
  if (!current) co_return true;
  auto read_call = core::ds_read_devices(state, core::DevicesQuery{.user_id = user_id, .device_ids = {*current}});
  auto rows = co_await std::move(read_call);
  if (!rows) {
    // A revoked device is an answer here, not a failure. Other errors are passed on, so that a
    // service out of reach isn't mistaken for a removal.
    if (rows.error().kind() == CoreError::Kind::DeviceRevoked) co_return false;
    co_return std::unexpected(std::move(rows.error()));
  }
  for (const core::DeviceRow& row : *rows) {
    if (row.device_id == *current) co_return true;
  }
  // The service answered this device's signed request and does not count it: it was removed.
  auto note_call = core::note_current_device_revoked(state, user_id, *current, "/v1/read/devices");
  co_await std::move(note_call);
  co_return false;
}

// Looks at what was already noted before asking the service, and asks on behalf of the last active
// user. An unreadable index, an index naming no user or a failed query gives false: only a
// definite finding reports a revocation.
asio::awaitable<bool> is_current_device_revoked(std::shared_ptr<core::AppState> state) {
  auto seen_call = core::is_current_device_revoked(state);
  if (co_await std::move(seen_call)) co_return true;
  auto index = core::load_accounts_index(state->paths());
  if (!index || !index->last_active_user) co_return false;
  auto check_call = is_current_device_registered(state, *index->last_active_user);
  const auto registered = co_await std::move(check_call);
  co_return registered && !*registered;
}

// "Work (macos)" becomes "macOS desktop". A bare "(macos)" stays as it is because the name must be
// longer than the suffix, and "Work (MacOS)" stays because the match is case-sensitive.
std::string friendly_device_name(std::string_view name) {
  for (const auto& [suffix, replacement] : kPlatformSuffixes) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) return std::string(replacement);
  }
  return std::string(name);
}

asio::awaitable<CoreResult<void>> revoke_device(std::shared_ptr<core::AppState> state, std::string user_id,
                                                std::string device_id) {
  const std::optional<std::string> current = co_await state->ds().device_id.get();
  // Refused before any request is sent, so the refusal has no side effects.
  if (current && *current == device_id) {
    co_return std::unexpected(CoreError::message(std::string(kCannotRevokeCurrentDevice)));
  }
  auto revoke_call = core::ds_revoke_device(state, core::RevokeDeviceRequest{.device_id = device_id, .user_id = user_id});
  auto revoked = co_await std::move(revoke_call);
  if (!revoked) co_return std::unexpected(std::move(revoked.error()));
  // The call can succeed without having revoked anything. Only this alternative confirms the
  // removal, and the event, notice and leaf removal below must not run without it.
  const auto* ok = std::get_if<core::DeviceRevokedOk>(&*revoked);
  if (!ok) co_return std::unexpected(CoreError::message(std::string(kDeviceNotFoundForUser)));

  std::optional<std::string> metadata;
  if (ok->device_name) metadata = "name=" + friendly_device_name(*ok->device_name);
  auto event_call = core::ds_post_security_event(state, core::SecurityEventBody{.kind = "device_revoked",
                                                                                .device_id = device_id,
                                                                                .metadata = std::move(metadata),
                                                                                .user_id = user_id});
  if (auto posted = co_await std::move(event_call); !posted) {
    core::diag_logf("[revoke_device] DS security-event failed (non-fatal): {}", posted.error().display());
  }
  api::ordered_json notice;
  notice["type"] = "device_revoked";
  // The publish and the leaf removal are started without being awaited, so the caller has its
  // answer before the conversations have been worked through.
  realtime::spawn_realtime_publish(state, "inbox-" + user_id, std::move(notice));
  start_leaf_removal_pass(state, user_id);
  co_return CoreResult<void>{};
}

void start_leaf_removal_pass(std::shared_ptr<core::AppState> state, std::string user_id) {
  const auto slot = core::session_slots_of<LeafRemovalSlot>(*state);
  {
    std::lock_guard lock(slot->mutex);
    // The running round may already be past some conversations, so a new request asks for another
    // round instead of being dropped. Setting `in_flight` under the same lock, before the task is
    // spawned, keeps two close calls from both starting a pass.
    if (slot->in_flight) {
      slot->rerun = true;
      return;
    }
    slot->in_flight = true;
  }
  // The pass takes its arguments by value, so they are moved into its own coroutine frame and
  // don't depend on how long the lambda lives.
  core::spawn_task(state->executor(), [state, user_id = std::move(user_id)]() mutable {
    return leaf_removal_pass(std::move(state), std::move(user_id));
  });
}

}  // namespace venlox::engine
