// Adding a device by request and approval, as the service checks it: a new device files a
// request under the session that registered it; the account's other devices read, approve
// or reject it; requests expire by the service's own clock. And the account's security
// log: events the devices report, read newest first in pages.
#include <algorithm>

#include <fmt/format.h>

#include "ds_route_helpers.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/api/rfc3339.hpp"
#include "venlox/api/ulid.hpp"
#include "venlox/api/wire_record_partial.hpp"
#include "venlox/core/ds/mls_state_calls.hpp"
#include "venlox/testbed/room_events.hpp"
#include "venlox/testbed/routes.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;

// One entry of an account's security log as the service keeps it among the logs a test reads
// back: the device that sent it, the event as sent, its id and the service's time.
struct SecurityLogCaller {
  std::string user_id;
  std::string device_id;
};
struct SecurityLogEntry {
  // The sender is kept apart from the event because the event carries its own user_id and
  // device_id, which may be absent or name another device than the one that signed.
  SecurityLogCaller caller;
  core::SecurityEventBody event;
  std::string id;
  // Written by append_security_event from the testbed's clock, never taken from the sending
  // device. Paging sorts and compares it as text.
  std::string created_at;
};
constexpr api::WireField<SecurityLogCaller> kSecurityLogCallerFields[] = {
    api::field<&SecurityLogCaller::user_id>("user_id"), api::field<&SecurityLogCaller::device_id>("device_id")};
constexpr api::WireRecord<SecurityLogCaller> kSecurityLogCaller{"struct SecurityLogCaller", kSecurityLogCallerFields};
constexpr api::WireField<SecurityLogEntry> kSecurityLogEntryFields[] = {
    api::field<&SecurityLogEntry::caller>("caller"), api::field<&SecurityLogEntry::event>("event"),
    api::field<&SecurityLogEntry::id>("id"), api::field<&SecurityLogEntry::created_at>("created_at")};
constexpr api::WireRecord<SecurityLogEntry> kSecurityLogEntry{"struct SecurityLogEntry", kSecurityLogEntryFields};
const api::WireRecord<SecurityLogCaller>& wire_record(std::type_identity<SecurityLogCaller>) { return kSecurityLogCaller; }
const api::WireRecord<SecurityLogEntry>& wire_record(std::type_identity<SecurityLogEntry>) { return kSecurityLogEntry; }

// The longest a request may stay open. An earlier expiry asked for by the new device is honoured,
// a later one is cut down to this.
constexpr std::chrono::seconds kMaxLifetime{600};
// Counts open requests only: with five pending the next one is refused with 429, and one that
// expires or is decided makes room again.
constexpr std::size_t kMaxPendingPerAccount = 5;
constexpr std::int64_t kMaxEventsPage = 500;

std::int64_t unix_secs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A pending request whose time has run out is expired from then on.
void settle_expiry(DsEnrollment& enrollment, std::chrono::system_clock::time_point now) {
  // Nothing runs on a timer, so each handler that looks at a status must call this first. The
  // comparison is strict: a request with expiry 1600 is still pending at second 1600 and expires
  // at 1601. Decided requests never change here.
  if (enrollment.row.status == "pending" && unix_secs(now) > enrollment.expires_at_unix) {
    enrollment.row.status = "expired";
  }
}

bool is_open(const DsEnrollment& enrollment) { return enrollment.row.status == "pending"; }

// What a reader without credentials learns: the decision, never the keys or the code.
core::EnrollmentRequestRow plain_view(core::EnrollmentRequestRow row) {
  // The row comes in by value, so clearing members affects the answer alone and the stored request
  // keeps them for the approving device.
  row.new_device_ephemeral_pub.reset();
  row.new_device_kem_pub.reset();
  row.verification_code.reset();
  return row;
}

// Filing rests on the session token and not on a device signature. The token gives both the
// account and the new device, so the body cannot choose either of them.
Response file_request(const Request& request, ServerState& state) {
  auto user = authenticate_session(request, state.ds);
  if (!user) return std::move(user.error());
  // Relies on authenticate_session having already required this header, so it has to stay below
  // that call.
  const std::string token(*request.header("x-venlox-session"));
  auto device = state.ds.session_devices.find(token);
  if (device == state.ds.session_devices.end()) return bad_request("no device was registered under this session");
  auto body = read_request<core::EnrollmentRequestBody>(request);
  if (!body) return std::move(body.error());
  if (body->request_id.empty()) return bad_request("request_id is empty");
  const auto now = state.clock.now();
  // A repeat of the same request is answered as a success without storing anything or raising a
  // second event, so a client may send again after a lost answer. Same means byte for byte: the
  // same id with any other body is a conflict. This stands before the pending count, so a repeat
  // is not refused when the account is at its limit.
  if (auto known = state.ds.enrollments.find(body->request_id); known != state.ds.enrollments.end()) {
    if (known->second.request_body != request.body) return error_response(409, "conflict", "request id taken");
    return json_response(200, {{"request_id", body->request_id}});
  }
  std::size_t pending = 0;
  for (auto& [id, enrollment] : state.ds.enrollments) {
    // Expiry is settled before counting, or requests that have run out would still fill the
    // account's quota.
    settle_expiry(enrollment, now);
    if (enrollment.row.user_id == *user && is_open(enrollment)) ++pending;
  }
  if (pending >= kMaxPendingPerAccount) return error_response(429, "too_many_requests", "too many pending requests");
  // With the clock at 1000 the limit is 1600. A request asking for 1300 gets 1300 and one asking
  // for 2000 gets 1600. If expires_at cannot be parsed, the limit itself applies.
  std::int64_t expires = unix_secs(now + kMaxLifetime);
  if (auto asked = api::parse_rfc3339(body->expires_at)) {
    expires = std::min(expires, unix_secs(std::chrono::time_point_cast<std::chrono::system_clock::duration>(*asked)));
  }
  // The row keeps expires_at as the device wrote it, while expires_at_unix holds the capped value,
  // and only the latter decides expiry. The raw body is kept for the repeat check above.
  DsEnrollment enrollment{.row = core::EnrollmentRequestRow{.id = body->request_id,
                                                            .user_id = *user,
                                                            .new_device_id = device->second,
                                                            .new_device_ephemeral_pub = body->new_device_ephemeral_pub,
                                                            .new_device_kem_pub = body->new_device_kem_pub,
                                                            .verification_code = body->verification_code,
                                                            .status = "pending",
                                                            .approved_by_device_id = std::nullopt,
                                                            .wrapped_account_key = std::nullopt,
                                                            .created_at = body->created_at,
                                                            .expires_at = body->expires_at},
                          .request_body = request.body,
                          .expires_at_unix = expires};
  state.ds.enrollments[body->request_id] = std::move(enrollment);
  const auto link_id = note_link_enrollment(state.ds, token, body->request_id, body->link_tag);
  // The account's signed-in devices hear of it at once, with the device link it came
  // through, if any (the linking device follows that request on its own page).
  Response filed = json_response(200, {{"request_id", body->request_id}});
  filed.room_events.push_back(enrollment_requested_event(*user, body->request_id, device->second, link_id));
  return filed;
}

Response read_request_row(const Request& request, ServerState& state) {
  auto body = read_request<core::ReadEnrollmentBody>(request);
  if (!body) return std::move(body.error());
  std::optional<DsCaller> caller;
  // A signature is needed only for the approval fields. The new device can thus poll for the
  // decision without one and gets the reduced view.
  if (body->want_approval_fields) {
    auto signer = authenticate_device(request, state.ds, state.clock.now());
    if (!signer) return std::move(signer.error());
    caller = std::move(*signer);
  }
  // An unknown id is not an error: the answer goes out with its request member left as it was
  // constructed.
  core::EnrollmentRequestResponse answer;
  if (auto found = state.ds.enrollments.find(body->request_id); found != state.ds.enrollments.end()) {
    settle_expiry(found->second, state.clock.now());
    // Applies to signed readers only, and comes before the row is copied, so another account's
    // approval fields are never put in an answer.
    if (caller && caller->user_id != found->second.row.user_id) return forbidden("the request is another account's");
    answer.request = caller ? found->second.row : plain_view(found->second.row);
  }
  return record_response(answer);
}

// The checks a decision shares: a request of the signer's account, decided by the signer
// itself, still pending.
std::expected<DsEnrollment*, Response> decidable(const DsCaller& caller, const std::string& request_id,
                                                 const std::string& deciding_device,
                                                 const std::optional<std::string>& user_id, ServerState& state) {
  // The account and the deciding device are checked against the signer before the lookup. The body
  // repeats both values, and a mismatch is refused, not corrected.
  if (auto refused = check_acting_user(caller, user_id)) return std::unexpected(*refused);
  if (deciding_device != caller.device_id) {
    return std::unexpected(forbidden("approved_by_device_id is not the signing device"));
  }
  auto found = state.ds.enrollments.find(request_id);
  if (found == state.ds.enrollments.end()) return std::unexpected(error_response(404, "not_found", "no such request"));
  DsEnrollment& enrollment = found->second;
  // Ownership is tested before the status, so a signer from another account gets the same refusal
  // whether the request is pending or decided.
  if (enrollment.row.user_id != caller.user_id) return std::unexpected(forbidden("the request is another account's"));
  // Without this, a request past its time that nobody had read since could still be approved.
  settle_expiry(enrollment, state.clock.now());
  if (!is_open(enrollment)) {
    return std::unexpected(error_response(409, "conflict", fmt::format("the request is {}", enrollment.row.status)));
  }
  // Points into the enrollments map, so the caller can change the row in place. It stays valid
  // until that entry is erased.
  return &enrollment;
}

Response approve(const Request& request, ServerState& state) {
  auto caller = authenticate_device(request, state.ds, state.clock.now());
  if (!caller) return std::move(caller.error());
  auto body = read_request<core::ApproveEnrollmentRequest>(request);
  if (!body) return std::move(body.error());
  auto enrollment = decidable(*caller, body->request_id, body->approved_by_device_id, body->user_id, state);
  if (!enrollment) return std::move(enrollment.error());
  auto wrapped = api::base64_decode(body->wrapped_account_key);
  // Only the decoded length is checked, and exactly two lengths pass: 92 and 1181 bytes. The
  // content is not opened here; the text is stored as sent for the new device to fetch.
  if (!wrapped || (wrapped->size() != 92 && wrapped->size() != 1181)) {
    return bad_request("wrapped_account_key is not a wrapped seed");
  }
  core::EnrollmentRequestRow& row = (*enrollment)->row;
  // From here on the request is no longer open, so a second approve or reject gets a 409 from
  // decidable. All checks that can fail are done by this point.
  row.status = "approved";
  row.approved_by_device_id = caller->device_id;
  row.wrapped_account_key = body->wrapped_account_key;
  // Creates the device record if there is none yet. A registration time already present is kept,
  // so approval does not move it.
  DsDevice& device = state.ds.devices[{row.user_id, row.new_device_id}];
  if (!device.registered_at) device.registered_at = api::now_rfc3339();
  return no_content();
}

Response reject(const Request& request, ServerState& state) {
  auto caller = authenticate_device(request, state.ds, state.clock.now());
  if (!caller) return std::move(caller.error());
  auto body = read_request<core::RejectEnrollmentRequest>(request);
  if (!body) return std::move(body.error());
  // A rejection names its deciding device in approved_by_device_id as well, and passes the same
  // checks as an approval. The row does not record who rejected it.
  auto enrollment = decidable(*caller, body->request_id, body->approved_by_device_id, body->user_id, state);
  if (!enrollment) return std::move(enrollment.error());
  (*enrollment)->row.status = "rejected";
  return no_content();
}

Response pending_requests(const Request& request, ServerState& state) {
  auto caller = authenticate_device(request, state.ds, state.clock.now());
  if (!caller) return std::move(caller.error());
  auto body = read_request<core::UserIdRequest>(request);
  if (!body) return std::move(body.error());
  if (auto refused = check_acting_user(*caller, body->user_id)) return *refused;
  core::PendingEnrollmentsResponse answer;
  for (auto& [id, enrollment] : state.ds.enrollments) {
    // Settles requests of all accounts on the way, not just the caller's, so statuses elsewhere
    // may change during this read.
    settle_expiry(enrollment, state.clock.now());
    if (enrollment.row.user_id == caller->user_id && is_open(enrollment)) {
      answer.requests.push_back(enrollment.row);
    }
  }
  // Request ids begin with their creation time, so they order the list oldest first.
  std::stable_sort(answer.requests.begin(), answer.requests.end(),
                   [](const auto& a, const auto& b) { return a.id < b.id; });
  return record_response(answer);
}

// ---- The security log ----

Response record_event(const Request& request, ServerState& state) {
  auto caller = authenticate_device(request, state.ds, state.clock.now());
  if (!caller) return std::move(caller.error());
  auto body = read_request<core::SecurityEventBody>(request);
  if (!body) return std::move(body.error());
  // The event may name a user, and that name has to agree with the signer before anything is
  // written to the log.
  if (auto refused = check_acting_user(*caller, body->user_id)) return *refused;
  if (auto failed = append_security_event(state, *caller, *body)) return *failed;
  return no_content();
}

core::SecurityEventRow event_row(const SecurityLogEntry& entry) {
  return core::SecurityEventRow{.id = entry.id,
                                .kind = entry.event.kind,
                                .device_id = entry.event.device_id,
                                .created_at = entry.created_at,
                                .metadata = entry.event.metadata};
}

Response read_events(const DsCaller& caller, const core::ReadSecurityEventsBody& body, const DsWorld& world) {
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  std::vector<core::SecurityEventRow> rows;
  for (const auto& kept : world.security_events) {
    const auto entry = api::read_wire_text_with_defaults<SecurityLogEntry>(
        kept.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (!entry || entry->id.empty()) continue;  // kept from before the log had ids
    // An event that names no user belongs to the account whose device sent it.
    if (entry->event.user_id.value_or(entry->caller.user_id) != caller.user_id) continue;
    core::SecurityEventRow row = event_row(*entry);
    // No "kinds" at all lets every kind through, while an empty list matches nothing and gives an
    // empty page.
    if (body.kinds && std::find(body.kinds->begin(), body.kinds->end(), row.kind) == body.kinds->end()) continue;
    // The cursor is the last row already delivered, and >= leaves out that row as well as
    // everything newer. The id separates events with the same time, so none is repeated or lost
    // between pages.
    if (body.before && std::tie(row.created_at, row.id) >= std::tie(body.before->created_at, body.before->id)) continue;
    rows.push_back(std::move(row));
  }
  // Must order by the same pair as the cursor test above, or pages would overlap or skip rows.
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return std::tie(a.created_at, a.id) > std::tie(b.created_at, b.id); });
  // Out-of-range limits are pulled in, not refused: 0 becomes 1 and 1000 becomes 500.
  const auto limit = static_cast<std::size_t>(std::clamp<std::int64_t>(body.limit, 1, kMaxEventsPage));
  core::SecurityEventsResponse answer;
  // A cursor is given only if something remains. Three matches with a limit of 2 return two rows
  // and a cursor at the second; two matches return both and no cursor.
  if (rows.size() > limit) {
    rows.resize(limit);
    answer.next_cursor = core::SecurityEventCursor{.created_at = rows.back().created_at, .id = rows.back().id};
  }
  answer.events = std::move(rows);
  return record_response(answer);
}

// {"request_id", "set"?: {member: value or null}, "expires_in_secs"?: N}: the stored request
// changes as if the service, or a path in between, had altered it; its expiry on the
// service's clock moves to N seconds from now (a signed request still falls inside the
// signature window, which moving the whole clock would not allow).
Response edit_request(const Request& request, ServerState& state) {
  auto body = parse_json_body(request);
  if (!body) return std::move(body.error());
  const json& b = *body;
  // Both flags come out true for a body that is not an object, which keeps contains and indexing
  // away from it. The test below then refuses such a body by its first condition.
  const bool set_ok = !b.is_object() || !b.contains("set") || b["set"].is_object();
  const bool expiry_ok = !b.is_object() || !b.contains("expires_in_secs") || b["expires_in_secs"].is_number_integer();
  if (!b.is_object() || !b.contains("request_id") || !b["request_id"].is_string() || !set_ok || !expiry_ok) {
    return bad_request("needs a text \"request_id\", an optional object \"set\", an optional whole \"expires_in_secs\"");
  }
  auto found = state.ds.enrollments.find(b["request_id"].get<std::string>());
  if (found == state.ds.enrollments.end()) return error_response(404, "not_found", "no such request");
  if (b.contains("expires_in_secs")) {
    // A negative value expires the request: at second 1000, -1 gives 999, and the next
    // settle_expiry marks it expired. With 0 it stays open for the rest of that second. The row's
    // expires_at text does not move.
    found->second.expires_at_unix = unix_secs(state.clock.now()) + b["expires_in_secs"].get<std::int64_t>();
  }
  if (!b.contains("set")) return json_response(200, {{"ok", true}});
  // The row is edited as JSON and read back through its declaration, so a test can name any member
  // by its wire name while a value of the wrong type is still refused.
  ordered_json row = api::to_wire_json(found->second.row);
  for (const auto& [key, value] : b["set"].items()) {
    if (!row.contains(key)) return bad_request(fmt::format("a request has no member \"{}\"", key));
    row[key] = ordered_json::parse(value.dump());
  }
  auto edited = api::read_wire_text<core::EnrollmentRequestRow>(row.dump());
  if (!edited) return bad_request(edited.error().text());
  // Reached only when all members were accepted, so a refused "set" leaves the stored row as it
  // was. The saved request body is untouched, and a repeat of the original filing still matches.
  found->second.row = std::move(*edited);
  return json_response(200, {{"ok", true}});
}

}  // namespace

void register_enrollment_routes(RouteTable& routes) {
  routes.add("POST", std::string(core::kEnrollmentRequestPath), file_request);
  routes.add("POST", std::string(core::kReadEnrollmentPath), read_request_row);
  routes.add("POST", std::string(core::kApproveEnrollmentPath), approve);
  routes.add("POST", std::string(core::kRejectEnrollmentPath), reject);
  routes.add("POST", std::string(core::kPendingEnrollmentsPath), pending_requests);
  routes.add("POST", std::string(core::kSecurityEventsPath), record_event);
  // signed_route authenticates the device and parses the body before read_events runs. The
  // handlers registered bare do both themselves, as far as they need them.
  routes.add("POST", std::string(core::kReadSecurityEventsPath), signed_route(read_events));
  routes.add("POST", "/_test/ds/enrollment-edit", edit_request);
}

namespace ds_routes {

std::optional<Response> append_security_event(ServerState& state, const DsCaller& caller,
                                              const core::SecurityEventBody& event) {
  // A fresh id for each event gives events of equal time a fixed order. Without random bytes
  // nothing is logged and the caller receives the 500 to pass on.
  auto id = api::new_ulid();
  if (!id) return error_response(500, "internal", "no random bytes");
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(state.clock.now());
  // Fixed-width times, so the text order is the time order.
  const SecurityLogEntry entry{.caller = {.user_id = caller.user_id, .device_id = caller.device_id},
                               .event = event,
                               .id = *id,
                               .created_at = api::format_log_timestamp(now)};
  // Stored as JSON and not as the struct, so tests can read the log back directly; read_events
  // turns each entry into a SecurityLogEntry again.
  state.ds.security_events.push_back(api::to_wire_json(entry));
  return std::nullopt;
}

}  // namespace ds_routes

}  // namespace venlox::testbed
