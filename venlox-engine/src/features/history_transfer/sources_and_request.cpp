/*
 * Lists the account's other devices as possible history sources and, on the receiving device,
 * makes a transfer request to one of them. Both paths start from the signed-in user and device,
 * and accept a sibling only after its certificate checks out against the account key. Database
 * blocks hold the connection slot's mutex and await nothing but that lock, so no service call runs
 * inside them. A request verifies the source, settles an older receiving transfer, gathers its
 * inputs, makes keys, signs, stores and then posts. The service's answer decides whether the
 * stored row stays open or is ended.
 */
#include "venlox/engine/history_transfer/sources_and_request.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <variant>

#include <grovekit/group_storage.hpp>

#include "venlox/api/codec.hpp"
#include "venlox/api/ulid.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/core/ds/history_transfer_calls.hpp"
#include "venlox/core/state.hpp"
#include "venlox/crypto/hybrid_kem.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/engine/account/device_cert.hpp"
#include "venlox/engine/history_transfer/approval.hpp"
#include "command_support.hpp"
#include "venlox/engine/history_transfer/sibling_device.hpp"
#include "venlox/engine/mls/db_timestamp.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/lifecycle_markers.hpp"
#include "venlox/engine/mls/mls_kv_storage.hpp"

namespace venlox::engine::history_transfer {

namespace {

using core::CoreError;
using core::CoreErrorCode;
using core::CoreResult;
using core::db::SqlValue;

constexpr std::string_view kBlanks = " \t\n\v\f\r";
// Lower case, because the name is lowered before it is looked up here.
constexpr std::array<std::string_view, 6> kPlatforms = {"ios", "macos", "linux", "ipados", "android", "windows"};

// The result is a view into `text` and must not outlive it. For " ab " the first kept position is
// 1 and the last is 2, so the length is 2 - 1 + 1 = 2.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The epoch the group's stored context records, for a group whose whole state no longer loads.
std::optional<std::uint64_t> load_stored_group_epoch(core::db::Connection& db, std::string_view group_id,
                                                     std::int64_t generation) {
  mls::MlsKvStorage storage(db);
  const crypto::Bytes label = mls::generation_label(group_id, generation);
  auto context = grovekit::read_group_context(storage, label);
  // A failed read and an absent context both end as no epoch, which makes the caller leave the
  // conversation out.
  if (!context || !*context) return std::nullopt;
  return (*context)->epoch;
}

// Where this device joined the group under `group_id`, or none when it holds no readable
// state of it.
std::optional<ReqConversation> conversation_join_point(core::db::Connection& db, const std::string& conversation_id,
                                                       const ConversationEntry& entry) {
  const std::int64_t generation = mls::load_mls_generation(db, entry.mls_group_id);
  auto loaded = mls::load_mls_group(db, entry.mls_group_id, generation);
  if (std::holds_alternative<mls::GroupAbsent>(loaded)) return std::nullopt;
  // The marker is read even when the group itself did not load, so a conversation with damaged
  // group state can still be asked for.
  std::optional<std::uint64_t> join_epoch = mls::read_join_marker(db, entry.mls_group_id, generation);
  if (const auto* group = std::get_if<grovekit::MlsGroup>(&loaded)) {
    // Without a marker the group's current epoch stands in for the join epoch. A marker wins when
    // there is one: with marker 4 and a group now at epoch 9, the request says 4.
    if (!join_epoch) join_epoch = group->epoch();
  } else if (!join_epoch) {
    join_epoch = load_stored_group_epoch(db, entry.mls_group_id, generation);
  }
  // No marker, no loaded group and no stored context: there is no point to name, so the
  // conversation cannot be requested.
  if (!join_epoch) return std::nullopt;
  return ReqConversation{.conversation_id = conversation_id,
                         .mls_group_id = entry.mls_group_id,
                         .join_generation = generation,
                         .join_epoch = *join_epoch,
                         .is_dm = entry.is_dm};
}

// A failed query is treated like a missing key. The approver only sets a flag and the order in the
// source list, so losing it does not stop the listing.
std::optional<std::string> read_enrollment_approver(core::db::Connection& db) {
  auto value = db.query_optional_text("SELECT value FROM kv WHERE key = ?1", {SqlValue(kEnrollmentApproverKey)});
  return value ? std::move(*value) : std::nullopt;
}

// An older receiving transfer still open here: refused while the service still carries it,
// ended 'expired' otherwise so that the new one may take its place.
asio::awaitable<CoreResult<void>> settle_open_receiving(std::shared_ptr<core::AppState> state) {
  std::optional<std::string> open_id;
  {
    // The slot is held for this block only. The id is copied out, and the status request below
    // runs with the database free for others.
    auto& slot = *state->db();
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::unexpected(not_signed_in_error());
    auto found = slot.connection->query_optional_text(
        "SELECT transfer_id FROM history_transfer_local WHERE role = 'dst' AND state IN ('awaiting_approval', "
        "'transferring', 'paused')");
    if (!found) co_return std::unexpected(std::move(found.error()));
    open_id = std::move(*found);
  }
  if (!open_id) co_return CoreResult<void>{};
  auto status_call = core::ds_transfer_status(state, *open_id);
  auto status = co_await std::move(status_call);
  // With the state at the service unknown, the old row is left as it is and the new request stops
  // here.
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (const auto* answer = std::get_if<core::TransferStatusResponse>(&*status)) {
    // What counts is the service's state, not the local one: a row still 'transferring' here is
    // ended below if the service reports the transfer as completed, declined or cancelled.
    if (answer->state == core::DsTransferState::requested || answer->state == core::DsTransferState::accepted) {
      co_return std::unexpected(coded_error(CoreErrorCode::HistoryAlreadyCopying));
    }
  }
  auto end_call = end_transfer(state, *open_id, TransferState::expired, std::nullopt);
  co_return co_await std::move(end_call);
}

// What a request takes from the local database, read in one hold of the slot. The number of
// conversations left out travels inside `chosen` and is stored later with the transfer row.
struct RequestInputs {
  RequestableConversations chosen;
  std::int64_t retention_days = 0;
};

asio::awaitable<CoreResult<RequestInputs>> read_request_inputs(std::shared_ptr<core::AppState> state,
                                                               const ConversationMap& map) {
  auto& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(not_signed_in_error());
  RequestInputs inputs{.chosen = requestable_conversations(*slot.connection, map)};
  auto retention = read_retention_days(*slot.connection);
  // A failed read ends the request, whereas an unset retention arrives here as 0 days and goes on.
  if (!retention) co_return std::unexpected(std::move(retention.error()));
  inputs.retention_days = *retention;
  co_return inputs;
}

// Writes the transfer row and then the count of conversations this device could not ask for. The
// row must be in place first, since the second statement updates it by its transfer id.
asio::awaitable<CoreResult<void>> store_request(std::shared_ptr<core::AppState> state, NewTransferRow row,
                                                std::uint32_t local_deferred) {
  auto& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(not_signed_in_error());
  if (auto inserted = insert_transfer_local(*slot.connection, row); !inserted) {
    co_return std::unexpected(std::move(inserted.error()));
  }
  // A statement of its own: a failure leaves the row to be ended by the next request.
  auto updated = slot.connection->execute("UPDATE history_transfer_local SET local_deferred = ?2 WHERE transfer_id = ?1",
                                          {SqlValue(std::string_view(row.transfer_id)),
                                           SqlValue(static_cast<std::int64_t>(local_deferred))});
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  co_return CoreResult<void>{};
}

}  // namespace

namespace {
// Pairs each member with its name on the wire. A renamed member needs a change only on the left,
// while a changed string changes the JSON that readers see.
constexpr api::WireField<TransferSourceView> kTransferSourceViewFields[] = {
    api::field<&TransferSourceView::device_id>("device_id"),
    api::field<&TransferSourceView::device_name>("device_name"),
    api::field<&TransferSourceView::platform>("platform"),
    api::field<&TransferSourceView::last_active_at>("last_active_at"),
    api::field<&TransferSourceView::online>("online"),
    api::field<&TransferSourceView::supports_transfer>("supports_transfer"),
    api::field<&TransferSourceView::approved_this_device>("approved_this_device")};
constexpr api::WireRecord<TransferSourceView> kTransferSourceView{"struct TransferSourceView",
                                                                  kTransferSourceViewFields};
}  // namespace

// The argument carries no data and only selects this overload by type. The returned reference
// stays valid because the record has static storage.
const api::WireRecord<TransferSourceView>& wire_record(std::type_identity<TransferSourceView>) {
  return kTransferSourceView;
}

api::ordered_json transfer_source_json(const TransferSourceView& view) { return api::to_wire_json(view); }

// Keeps the order of `views`, and gives an empty array rather than null when there are none.
api::ordered_json transfer_sources_json(const std::vector<TransferSourceView>& views) {
  api::ordered_json out = api::ordered_json::array();
  for (const auto& view : views) out.push_back(transfer_source_json(view));
  return out;
}

// Reads the platform from a trailing "(...)" in the device name. In "Office (2) (MacOS )" the last
// "(" leaves "MacOS )", the bracket and blanks are cut, and lowering gives "macos". "Tablet (iOS)
// old" gives none because the text does not end in ")", and so does a name outside kPlatforms.
std::optional<std::string> platform_from_device_name(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  const std::string_view whole = trimmed(*name);
  const auto open = whole.rfind('(');
  if (open == std::string_view::npos) return std::nullopt;
  const std::string_view after = whole.substr(open + 1);
  if (!after.ends_with(')')) return std::nullopt;
  std::string inner(trimmed(after.substr(0, after.size() - 1)));
  // Lowers ASCII letters by hand, so the locale plays no part and bytes of non-ASCII characters
  // pass through unchanged.
  std::transform(inner.begin(), inner.end(), inner.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (std::find(kPlatforms.begin(), kPlatforms.end(), inner) == kPlatforms.end()) return std::nullopt;
  return inner;
}

// A missing or unparseable time counts as offline. The window includes its far edge, and a time
// ahead of `now` gives a negative age, which also counts as online, so a small clock difference
// does not hide a device.
bool device_online(const std::optional<std::string>& last_seen, std::chrono::system_clock::time_point now) {
  if (!last_seen) return false;
  const auto seen = mls::parse_db_timestamp(*last_seen);
  if (!seen) return false;
  const auto now_ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(now);
  return now_ns - seen->instant <= std::chrono::nanoseconds(kOnlineWindow);
}

// Puts the approving device first, then online ones, then those with a known last activity, newest
// first. An offline approver thus still stands above an online device that did not approve this
// one.
void source_order(std::vector<TransferSourceView>& views) {
  std::stable_sort(views.begin(), views.end(), [](const TransferSourceView& a, const TransferSourceView& b) {
    if (a.approved_this_device != b.approved_this_device) return a.approved_this_device;
    if (a.online != b.online) return a.online;
    if (a.last_active_at.has_value() != b.last_active_at.has_value()) return a.last_active_at.has_value();
    // Both times are missing here, as the line above settled the mixed case. Returning false makes
    // the two equal, so the stable sort keeps their order, and it guards the dereferences below.
    if (!a.last_active_at) return false;
    // This compares the texts, so newest first holds as long as the times share one format whose
    // text order is time order.
    return *a.last_active_at > *b.last_active_at;
  });
}

std::vector<TransferSourceView> source_views(const std::vector<core::DeviceRow>& rows, crypto::ByteView account_pub,
                                             std::string_view this_device, const std::optional<std::string>& approver,
                                             std::chrono::system_clock::time_point now) {
  std::vector<TransferSourceView> views;
  for (const auto& row : rows) {
    if (row.device_id == this_device) continue;
    // Only the verdict is used: the view is filled from the row itself, and the reason for a
    // refusal is dropped without a log line.
    if (!std::holds_alternative<SiblingDevice>(verify_sibling_row(account_pub, row))) continue;
    views.push_back(TransferSourceView{.device_id = row.device_id,
                                       .device_name = row.device_name,
                                       .platform = platform_from_device_name(row.device_name),
                                       .last_active_at = row.last_seen,
                                       .online = device_online(row.last_seen, now),
                                       .approved_this_device = approver && *approver == row.device_id});
  }
  // Sorting has to wait until here because it reads the flags filled in above.
  source_order(views);
  return views;
}

// Reads a whole signed number and falls back to 0 for anything else. " +30 " gives 30 and "-5"
// gives -5, while "30d", an empty text and a number beyond 64 bits give 0.
std::int64_t retention_days_from_text(const std::optional<std::string>& text) {
  if (!text) return 0;
  std::string_view digits = trimmed(*text);
  // from_chars takes a "-" but no "+".
  if (digits.starts_with('+') && !digits.substr(1).starts_with('-')) digits.remove_prefix(1);
  // In "+-5" the plus was left in place on purpose of the check above, so from_chars refuses the
  // text instead of reading -5.
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

// Only a failed query is an error. A missing setting and an unreadable one both come back as 0.
core::CoreResult<std::int64_t> read_retention_days(core::db::Connection& db) {
  auto text = db.query_optional_text("SELECT value FROM ui_state WHERE key = ?1",
                                     {SqlValue(std::string_view("message_retention_days"))});
  if (!text) return std::unexpected(std::move(text.error()));
  return retention_days_from_text(*text);
}

// Splits the map into conversations with a known join point and a count of the rest. Of five
// entries, two without a readable state give three conversations and `left_out` 2. The connection
// is used directly, so the caller must already hold its slot.
RequestableConversations requestable_conversations(core::db::Connection& db, const ConversationMap& map) {
  RequestableConversations out;
  for (const auto& [conversation_id, entry] : map) {
    auto point = conversation_join_point(db, conversation_id, entry);
    if (!point) {
      ++out.left_out;
      continue;
    }
    out.conversations.push_back(std::move(*point));
  }
  // The map is ordered by id already; the request's order must not depend on that.
  std::sort(out.conversations.begin(), out.conversations.end(),
            [](const ReqConversation& a, const ReqConversation& b) { return a.conversation_id < b.conversation_id; });
  return out;
}

// Gathers the identity, the account key, the device rows and the approver, then leaves the
// filtering and sorting to source_views. Any failure before that ends the listing with its error
// instead of giving a shorter list.
asio::awaitable<CoreResult<std::vector<TransferSourceView>>> list_history_transfer_sources(
    std::shared_ptr<core::AppState> state) {
  auto identity_call = current_user_and_device(state);
  auto identity = co_await std::move(identity_call);
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  const auto& [user_id, device_id] = *identity;
  auto pub_call = load_account_pub(state, user_id);
  auto account_pub = co_await std::move(pub_call);
  if (!account_pub) co_return std::unexpected(std::move(account_pub.error()));
  // Revoked devices are left out of the query, and verify_sibling_row still refuses any row that
  // carries a revocation.
  auto read_call = core::ds_read_devices(state, core::DevicesQuery{.user_id = user_id, .include_revoked = false});
  auto rows = co_await std::move(read_call);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::optional<std::string> approver;
  {
    // Taken only after the service has answered, and released before the certificates are checked.
    auto& slot = *state->db();
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::unexpected(not_signed_in_error());
    approver = read_enrollment_approver(*slot.connection);
  }
  co_return source_views(*rows, *account_pub, device_id, approver, std::chrono::system_clock::now());
}

// Creates a receiving transfer on this device. Success means that the service took the request and
// returns the view of the stored row. An error does not always mean that nothing is left behind:
// after an unconfirmed post the row stays open and a background run carries on with it.
asio::awaitable<CoreResult<TransferView>> request_history_transfer(std::shared_ptr<core::AppState> state,
                                                                   std::string source_device_id, std::string via) {
  if (via != "link" && via != "sibling") co_return std::unexpected(CoreError::message("via must be link or sibling"));
  auto identity_call = current_user_and_device(state);
  auto identity = co_await std::move(identity_call);
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  const auto [user_id, device_id] = std::move(*identity);
  // Checked on the ids alone, before any service call is made for the source device.
  if (source_device_id == device_id) co_return std::unexpected(coded_error(CoreErrorCode::HistorySelfCopy));

  // The source is verified before the older transfer is settled, so asking for an unusable device
  // does not end a transfer that is still open here.
  auto sibling_call = find_verified_sibling(state, user_id, source_device_id);
  auto source = co_await std::move(sibling_call);
  if (!source) co_return std::unexpected(std::move(source.error()));
  if (!*source) co_return std::unexpected(coded_error(CoreErrorCode::HistoryDeviceUnverified));

  // This must come before the new row is stored. Run later, its query for open receiving rows
  // could find the new transfer itself.
  auto settle_call = settle_open_receiving(state);
  if (auto settled = co_await std::move(settle_call); !settled) co_return std::unexpected(std::move(settled.error()));

  auto map_call = load_conversation_map(state, user_id);
  auto map = co_await std::move(map_call);
  if (!map) co_return std::unexpected(std::move(map.error()));
  auto inputs_call = read_request_inputs(state, *map);
  auto inputs = co_await std::move(inputs_call);
  if (!inputs) co_return std::unexpected(std::move(inputs.error()));

  auto transfer_id = api::new_ulid();
  if (!transfer_id) co_return std::unexpected(CoreError::crypto(std::string(crypto::crypto_error_name(transfer_id.error()))));
  // Each request gets a fresh secret, from which both public keys are derived. The public keys go
  // into the signed request, while the secret goes only into the local row.
  auto hybrid_secret = crypto::random_secret(crypto::kHybridSecretLength);
  if (!hybrid_secret) co_return std::unexpected(CoreError::crypto(std::string(crypto::crypto_error_name(hybrid_secret.error()))));
  auto public_keys = crypto::hybrid_keys_from_secret(hybrid_secret->view());
  if (!public_keys) {
    co_return std::unexpected(CoreError::crypto(std::string(crypto::fmt_transfer_crypto_error(public_keys.error()))));
  }
  // Moving the conversations out leaves `inputs->chosen.left_out` intact, and it is still needed
  // when the row is stored.
  const Req req{.transfer_id = *transfer_id,
                .user_id = user_id,
                .dst_device_id = device_id,
                .src_device_id = source_device_id,
                .kem_pub_x25519 = api::base64_encode(public_keys->x25519_pub),
                .kem_pub_mlkem = api::base64_encode(public_keys->encaps_key),
                .retention_days = inputs->retention_days,
                .via = via,
                .created_at = unix_secs_now(),
                .conversations = std::move(inputs->chosen.conversations)};
  // Encoded once: the same bytes are signed, stored and posted, so the signature matches what the
  // source receives and what this device keeps.
  auto req_bytes = encode_req(req);
  if (!req_bytes) co_return std::unexpected(std::move(req_bytes.error()));
  auto sign_call = sign_as_device(state, user_id, device_id, kReqLabel, *req_bytes);
  auto req_sig = co_await std::move(sign_call);
  if (!req_sig) co_return std::unexpected(std::move(req_sig.error()));

  // Stored before the post. The other way round, a crash in between could leave a request at the
  // service whose secret is nowhere, and chunks sealed for it could not be opened. The secret is
  // passed as a view of `hybrid_secret`, which lives in this coroutine until the store has
  // finished.
  auto store_call = store_request(state,
                                  NewTransferRow{.transfer_id = *transfer_id,
                                                 .role = TransferRole::dst,
                                                 .peer_device_id = source_device_id,
                                                 .peer_device_name = (*source)->device_name,
                                                 .via = via,
                                                 .state = TransferState::awaiting_approval,
                                                 .kem_sk = hybrid_secret->view(),
                                                 .req = *req_bytes},
                                  inputs->chosen.left_out);
  if (auto stored = co_await std::move(store_call); !stored) co_return std::unexpected(std::move(stored.error()));

  auto post_call = core::ds_request_transfer(state, core::RequestTransferBody{.transfer_id = *transfer_id,
                                                                              .src_device_id = source_device_id,
                                                                              .via = via,
                                                                              .req = api::base64_encode(*req_bytes),
                                                                              .req_sig = api::base64_encode(*req_sig)});
  auto answer = co_await std::move(post_call);
  // Both tests look at `answer` first, because a failed call holds no variant to inspect.
  const bool taken = answer && std::holds_alternative<core::RequestTransferResponse>(*answer);
  const bool rate_limited = answer && std::holds_alternative<core::DsRateLimited>(*answer);
  if (taken) {
    auto view_call = load_transfer_view(state, *transfer_id);
    co_return co_await std::move(view_call);
  }
  // After a failed call the request may or may not have arrived, so the row is not ended. It stays
  // open with its secret, a background run is started for it, and the caller is told that the
  // request is unconfirmed.
  if (!answer || rate_limited) {
    spawn_background_run(state, *transfer_id);
    co_return std::unexpected(CoreError::message(std::string(kUnconfirmedText)));
  }
  if (std::holds_alternative<core::DsNotFound>(*answer)) {
    // Ending the row here keeps the next request from finding it still open in
    // settle_open_receiving.
    auto end_call = end_and_cancel_transfer(state, *transfer_id, TransferState::expired,
                                            std::string(core::core_error_message(CoreErrorCode::HistoryDeviceGone)));
    if (auto ended = co_await std::move(end_call); !ended) co_return std::unexpected(std::move(ended.error()));
    co_return std::unexpected(coded_error(CoreErrorCode::HistoryDeviceGone));
  }
  // Taken, rate limited and not found have all been handled, so a conflict is what remains.
  // std::get throws on any other alternative, so a new kind of answer needs its own branch above
  // this line.
  const auto& refusal = std::get<core::DsConflict>(*answer);
  auto end_call = end_and_cancel_transfer(state, *transfer_id, TransferState::failed,
                                          "The request was refused: " + refusal.text);
  // If the row cannot be ended, that error is returned in place of the refusal, since the transfer
  // is then possibly still open here.
  if (auto ended = co_await std::move(end_call); !ended) co_return std::unexpected(std::move(ended.error()));
  co_return std::unexpected(coded_error(CoreErrorCode::HistoryRefused));
}

}  // namespace venlox::engine::history_transfer
