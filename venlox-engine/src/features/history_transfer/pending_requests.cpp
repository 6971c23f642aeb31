/*
 * Builds the list of transfer requests waiting for an answer from this device.
 * fetch_verified_pending takes each listed entry through check_pending_locally, which needs no
 * network, then reads the requester's device row and has check_requester verify that row and the
 * request's signature; requests already answered in the local store are dropped last. A failed
 * check is a std::string reason that is logged and costs one entry, while a CoreError ends the
 * whole fetch. The rest shapes the survivors into PendingRequestView values and JSON, with its own
 * calendar conversion for the timestamps.
 */
#include "venlox/engine/history_transfer/pending_requests.hpp"

#include <chrono>

#include <fmt/format.h>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/account_calls.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/history_transfer/approval.hpp"
#include "command_support.hpp"
#include "venlox/engine/history_transfer/transfer_run.hpp"
#include "venlox/engine/history_transfer/transfer_store.hpp"

namespace venlox::engine::history_transfer {

namespace {

using core::CoreError;
using core::CoreResult;

// The calendar's reach: dates within ±262,143 years of year 0.
constexpr std::int64_t kYearLimit = 262'143;

// Year, month and day of a count of days since 1970-01-01 (proleptic Gregorian).
struct CivilDate {
  // The defaults spell 1970-01-01, and rfc3339_from_unix_secs relies on them as its fallback date.
  std::int64_t year = 1970;
  unsigned month = 1;
  unsigned day = 1;
};
// Counts in years that begin on 1 March, which puts the leap day last, and in eras of 400 years,
// or 146,097 days. Day 0 becomes 719,468: era 4, day 135,080 of the era, year 369, day 306 of that
// year, month index 10, and so 1 January of 369 + 1600 + 1 = 1970.
CivilDate civil_from_days(std::int64_t days) {
  days += 719'468;
  // Division truncates toward zero, so a negative count is shifted first to round down: -1 gives
  // -146,097 / 146,097 = era -1, which keeps doe at zero or above.
  const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const std::int64_t doe = days - era * 146'097;
  // Takes out the leap days before dividing by 365. Day 1460 is the leap day closing the fourth
  // year: (1460 - 1) / 365 gives year 3, where a plain 1460 / 365 would give 4.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month index 0 is March and 11 is February. (153 * mp + 2) / 5 is the day on which month mp
  // starts, for example 31 for April at index 1.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year that began before them, hence the extra 1.
  return CivilDate{.year = yoe + era * 400 + (month <= 2 ? 1 : 0), .month = month, .day = day};
}

// Rounds toward negative infinity, where plain division rounds toward zero: -1 over 86,400 gives
// -1, not 0. That keeps the time of day from going negative for moments before 1970.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string refused_text(const CoreError& error) { return error.display(); }

// Checks 8 to 11 for one request that passed the local ones: one device read each.
asio::awaitable<std::variant<SiblingDevice, std::string>> check_remotely(std::shared_ptr<core::AppState> state,
                                                                         const std::string& user_id,
                                                                         const LocallyChecked& request,
                                                                         crypto::ByteView account_pub) {
  // A failed read becomes a reason like the other checks, so it drops this one request and leaves
  // the rest of the list alone.
  auto read_call = core::ds_read_devices(state, core::DevicesQuery{.user_id = user_id,
                                                                   .device_ids = {request.req.dst_device_id},
                                                                   .include_revoked = true});
  auto rows = co_await std::move(read_call);
  if (!rows) co_return refused_text(rows.error());
  co_return check_requester(request, take_device_row(std::move(*rows), request.req.dst_device_id), account_pub);
}

}  // namespace

// Returns the first failed test as text. This device must be the named source and another device
// the destination, since the requester is the one that receives the history. The signature is only
// decoded here; check_requester verifies it once the requester's key is known.
std::variant<LocallyChecked, std::string> check_pending_locally(const core::PendingTransfer& pending,
                                                                std::string_view user_id, std::string_view device_id,
                                                                std::int64_t now_secs) {
  auto req_bytes = decode_b64_field("req", pending.req);
  if (!req_bytes) return refused_text(req_bytes.error());
  auto req_sig = decode_b64_field("req_sig", pending.req_sig);
  if (!req_sig) return refused_text(req_sig.error());
  if (req_bytes->size() > kMaxReqBytes) return std::string("request too large");
  auto req = decode_req(*req_bytes);
  if (!req) return std::string("request does not parse");
  if (!req_in_bounds(*req)) return std::string("request out of bounds");
  // The listed entry and the request's own bytes must agree, because later steps take some values
  // from one and some from the other.
  const bool names_this_transfer = req->transfer_id == pending.transfer_id && req->user_id == user_id &&
                                   req->src_device_id == device_id && req->dst_device_id == pending.dst_device_id &&
                                   req->via == pending.via && req->dst_device_id != device_id;
  if (!names_this_transfer) return std::string("request names another transfer, account or device");
  // Both ends of the window are included: a request exactly kRequestMaxAgeSecs old still passes,
  // and one second older is stale. The allowance ahead tolerates a requester whose clock runs
  // fast.
  if (req->created_at < now_secs - kRequestMaxAgeSecs || req->created_at > now_secs + kRequestMaxAheadSecs) {
    return std::string("request is stale");
  }
  return LocallyChecked{.req = std::move(*req), .req_bytes = std::move(*req_bytes), .req_sig = std::move(*req_sig)};
}

// The row comes first because it supplies the key: the signature is verified with the key from the
// checked row, not with anything the request says about itself. req_bytes must be the bytes as
// received, since that is what was signed.
std::variant<SiblingDevice, std::string> check_requester(const LocallyChecked& request,
                                                         const std::optional<core::DeviceRow>& row,
                                                         crypto::ByteView account_pub) {
  if (!row) return std::string("requester unknown");
  auto checked = verify_sibling_row(account_pub, *row);
  auto* requester = std::get_if<SiblingDevice>(&checked);
  if (!requester) return std::move(std::get<std::string>(checked));
  auto verified = verify_labelled(requester->mls_signature_pub_pq, kReqLabel, request.req_bytes, request.req_sig);
  if (!verified) return std::string(crypto::fmt_transfer_crypto_error(verified.error()));
  return std::move(*requester);
}

asio::awaitable<CoreResult<std::vector<VerifiedRequest>>> fetch_verified_pending(
    std::shared_ptr<core::AppState> state) {
  auto identity_call = current_user_and_device(state);
  auto identity = co_await std::move(identity_call);
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  const auto& [user_id, device_id] = *identity;
  auto pending_call = core::ds_pending_transfers(state);
  auto pending = co_await std::move(pending_call);
  if (!pending) co_return std::unexpected(std::move(pending.error()));
  auto* listed = std::get_if<core::PendingTransfersResponse>(&*pending);
  // 404, 409 and 429: to the user there is simply nothing waiting.
  if (!listed) co_return std::vector<VerifiedRequest>{};
  auto pub_call = load_account_pub(state, user_id);
  auto account_pub = co_await std::move(pub_call);
  if (!account_pub) co_return std::unexpected(std::move(account_pub.error()));
  // Read once, so the entries are judged against the same moment however long the device reads in
  // the loop take.
  const std::int64_t now_secs = unix_secs_now();

  std::vector<VerifiedRequest> verified;
  for (auto& entry : listed->requests) {
    auto local = check_pending_locally(entry, user_id, device_id, now_secs);
    if (auto* reason = std::get_if<std::string>(&local)) {
      core::diag_logf("[history-transfer] request {} refused: {}", entry.transfer_id, *reason);
      continue;
    }
    auto& request = std::get<LocallyChecked>(local);
    auto remote_call = check_remotely(state, user_id, request, *account_pub);
    auto requester = co_await std::move(remote_call);
    if (auto* reason = std::get_if<std::string>(&requester)) {
      core::diag_logf("[history-transfer] request {} refused: {}", entry.transfer_id, *reason);
      continue;
    }
    // entry and request are moved from here, so the log lines that need transfer_id have to come
    // earlier.
    verified.push_back(VerifiedRequest{.pending = std::move(entry),
                                       .req = std::move(request.req),
                                       .req_bytes = std::move(request.req_bytes),
                                       .requester = std::move(std::get<SiblingDevice>(requester))});
  }

  auto& slot = *state->db();
  // The lock is taken after the loop of device reads, so it is not held here while they wait on
  // the network. It then covers the whole pass over the local rows.
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(not_signed_in_error());
  std::vector<VerifiedRequest> unanswered;
  for (auto& request : verified) {
    auto row = load_transfer_local(*slot.connection, request.pending.transfer_id);
    // A failed load ends the fetch: skipping the entry would hide a request, and keeping it could
    // offer one that was already answered.
    if (!row) co_return std::unexpected(std::move(row.error()));
    // Any row, open or ended, means this device has answered the request already.
    if (*row) continue;
    unanswered.push_back(std::move(request));
  }
  co_return unanswered;
}

// Takes the list by value and moves the first match out of it; the other requests are discarded
// with the list. No match, or an empty list, gives nullopt.
std::optional<VerifiedRequest> take_verified_request(std::vector<VerifiedRequest> requests,
                                                     std::string_view transfer_id) {
  for (auto& request : requests) {
    if (request.pending.transfer_id == transfer_id) return std::move(request);
  }
  return std::nullopt;
}

// Formats in UTC with whole seconds. For -1, floor_div gives day -1 and second 86,399 of that day,
// so the text is 1969-12-31T23:59:59Z.
std::string rfc3339_from_unix_secs(std::int64_t secs) {
  const std::int64_t days = floor_div(secs, 86'400);
  const std::int64_t in_day = secs - days * 86'400;
  CivilDate date = civil_from_days(days);
  std::int64_t clock = in_day;
  // A date beyond the limit falls back to 1970-01-01T00:00:00Z; the clock is cleared too, or the
  // fallback would keep the old time of day.
  if (date.year > kYearLimit || date.year < -kYearLimit) {
    date = CivilDate{};
    clock = 0;
  }
  // Years 0 to 9999 take four digits. Others carry a sign, as in +12345 or -0005, where the width
  // of 5 includes the sign.
  const std::string year = date.year >= 0 && date.year <= 9999 ? fmt::format("{:04}", date.year)
                                                                : fmt::format("{:+05}", date.year);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, date.month, date.day, clock / 3600,
                     (clock / 60) % 60, clock % 60);
}

// created_at shows the time in the listed entry, not req.created_at, which check_pending_locally
// uses for the age test. The requester's name and added time come from its verified device row.
PendingRequestView pending_request_view(const VerifiedRequest& request, bool pin_required) {
  return PendingRequestView{.transfer_id = request.pending.transfer_id,
                            .requester_device_id = request.req.dst_device_id,
                            .requester_device_name = request.requester.device_name,
                            .requester_added_at = rfc3339_from_unix_secs(
                                static_cast<std::int64_t>(request.requester.issued_at)),
                            .via = request.req.via,
                            .pin_required = pin_required,
                            .created_at = rfc3339_from_unix_secs(request.pending.created_at)};
}

namespace {
constexpr api::WireField<PendingRequestView> kPendingRequestViewFields[] = {
    api::field<&PendingRequestView::transfer_id>("transfer_id"),
    api::field<&PendingRequestView::requester_device_id>("requester_device_id"),
    api::field<&PendingRequestView::requester_device_name>("requester_device_name"),
    api::field<&PendingRequestView::requester_added_at>("requester_added_at"),
    api::field<&PendingRequestView::via>("via"),
    api::field<&PendingRequestView::pin_required>("pin_required"),
    api::field<&PendingRequestView::created_at>("created_at")};
constexpr api::WireRecord<PendingRequestView> kPendingRequestView{"struct PendingRequestView",
                                                                  kPendingRequestViewFields};
}  // namespace

const api::WireRecord<PendingRequestView>& wire_record(std::type_identity<PendingRequestView>) {
  return kPendingRequestView;
}

api::ordered_json pending_request_json(const PendingRequestView& view) { return api::to_wire_json(view); }

api::ordered_json pending_requests_json(const std::vector<PendingRequestView>& views) {
  // Made an array up front, so an empty list is written as [] instead of null.
  api::ordered_json out = api::ordered_json::array();
  for (const auto& view : views) out.push_back(pending_request_json(view));
  return out;
}

// Keeps the order of the fetched list. A PIN is asked for unless link_grace_applies says
// otherwise, and that is asked anew for each request because it depends on via and the requesting
// device.
asio::awaitable<CoreResult<std::vector<PendingRequestView>>> list_pending_history_transfer_requests(
    std::shared_ptr<core::AppState> state) {
  auto fetch_call = fetch_verified_pending(state);
  auto requests = co_await std::move(fetch_call);
  if (!requests) co_return std::unexpected(std::move(requests.error()));
  std::vector<PendingRequestView> views;
  for (const auto& request : *requests) {
    auto grace_call = link_grace_applies(state, request.req.via, request.req.dst_device_id);
    const bool grace = co_await std::move(grace_call);
    views.push_back(pending_request_view(request, !grace));
  }
  co_return views;
}

}  // namespace venlox::engine::history_transfer
