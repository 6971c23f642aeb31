// History copies between two devices of one account, as the delivery service relays them: it
// holds the signed request and acceptance as posted and the sealed chunks until the receiver
// acknowledges them, and never opens any of them.
//
// A request comes from its receiver and names another live device of the same account (else
// 404); a taken id is 409. Accept, decline and put are the source's, get, ack and complete the
// receiver's, status and cancel either's; anyone else gets 404. A repeated identical accept or
// put is 200; other bytes at a held index are 409 "different bytes at index <n>", a put more
// than 8 past the acknowledged index 409 "window full". The acknowledged index never goes back
// and acknowledged chunks are dropped. A request expires 30 minutes after it was made, an
// accepted transfer 24 hours after its last call, on the service's clock; then every call
// about it answers 404. Each change is told as {"type":"history_transfer","transfer_id",
// "event"} in the user's inbox room.
#include <fmt/format.h>

#include "ds_route_helpers.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/core/ds/history_transfer_calls.hpp"
#include "venlox/core/ds/room_notices.hpp"
#include "venlox/testbed/room_events.hpp"
#include "venlox/testbed/routes.hpp"
#include "venlox/testbed/server_state.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;

// Counted from the moment the request is made, and no call extends it: visible_transfer leaves the
// deadline alone while the state is "requested".
constexpr std::int64_t kRequestLifetimeSecs = 30 * 60;
// A sliding lifetime, counted again from each call that visible_transfer lets through.
constexpr std::int64_t kAcceptedLifetimeSecs = 24 * 60 * 60;
// Measured on the decoded bytes, not on the base64 text. The refusal message in request_transfer
// spells this size out, so the two must change together; the same holds for kMaxSealedBytes and
// put_chunk.
constexpr std::size_t kMaxReqBytes = 256 * 1024;
constexpr std::size_t kMaxSealedBytes = 1024 * 1024 + 42;
// An exact length, not an upper limit. The message in check_signature_text repeats the number as
// text.
constexpr std::size_t kSignatureBytes = 2420;
// How far past the acknowledged index a put may reach. As held indices are distinct and lie above
// that index, this also caps a transfer at 8 held chunks.
constexpr std::int64_t kPutWindow = 8;

// Binds each member to its JSON name. The strings are the wire format, so renaming a member must
// leave them as they are.
constexpr api::WireField<DsHeldChunk> kDsHeldChunkFields[] = {api::field<&DsHeldChunk::idx>("idx"),
                                                              api::field<&DsHeldChunk::sealed>("sealed")};
constexpr api::WireRecord<DsHeldChunk> kDsHeldChunk{"struct DsHeldChunk", kDsHeldChunkFields};

// The whole transfer as kept, held chunks included. In this code it serves the /_test listing; the
// device calls answer with their own core:: response types.
constexpr api::WireField<DsHistoryTransfer> kDsHistoryTransferFields[] = {
    api::field<&DsHistoryTransfer::transfer_id>("transfer_id"),
    api::field<&DsHistoryTransfer::user_id>("user_id"),
    api::field<&DsHistoryTransfer::src_device_id>("src_device_id"),
    api::field<&DsHistoryTransfer::dst_device_id>("dst_device_id"),
    api::field<&DsHistoryTransfer::via>("via"),
    api::field<&DsHistoryTransfer::state>("state"),
    api::field<&DsHistoryTransfer::req>("req"),
    api::field<&DsHistoryTransfer::req_sig>("req_sig"),
    api::field<&DsHistoryTransfer::acc>("acc"),
    api::field<&DsHistoryTransfer::acc_sig>("acc_sig"),
    api::field<&DsHistoryTransfer::acked_through>("acked_through"),
    api::field<&DsHistoryTransfer::stored_through>("stored_through"),
    api::field<&DsHistoryTransfer::chunks>("chunks"),
    api::field<&DsHistoryTransfer::created_at>("created_at"),
    api::field<&DsHistoryTransfer::expires_at>("expires_at")};
constexpr api::WireRecord<DsHistoryTransfer> kDsHistoryTransfer{"struct DsHistoryTransfer", kDsHistoryTransferFields};

// Which side of a transfer may make a call. Each handler that names a transfer passes one of these
// to visible_transfer, which checks it against the caller's device.
enum class Party : std::uint8_t { source, receiver, either };

// Whole seconds since the clock's epoch. Every deadline here is set and compared through this one
// reading of state.clock, so they all move together with it.
std::int64_t now_secs(const ServerState& state) {
  return std::chrono::duration_cast<std::chrono::seconds>(state.clock.now().time_since_epoch()).count();
}

Response payload_too_large(std::string_view message) { return error_response(413, "payload_too_large", message); }
// The single answer for an unknown id, an expired transfer and a caller who is not a party to the
// call, so the caller cannot tell these cases apart.
Response no_transfer() { return not_found("no such transfer"); }

// The notice carries only the id and the event name. A device that wants the details has to ask
// with a status or get call.
RoomEvent transfer_event(const DsHistoryTransfer& transfer, std::string_view event) {
  const core::HistoryTransferNotice notice{.transfer_id = transfer.transfer_id, .event = std::string(event)};
  return RoomEvent{.room = inbox_room(transfer.user_id), .payload = api::to_wire_json(notice)};
}

// Attaches the event to the answer instead of sending it. Handlers use it only where something
// changed; a repeated call returns its plain answer, so the inbox does not hear of the same change
// twice.
Response told(Response answer, const DsHistoryTransfer& transfer, std::string_view event) {
  answer.room_events.push_back(transfer_event(transfer, event));
  return answer;
}

// The transfer as `caller` may see it: none when it does not exist, has expired (it is dropped
// then) or the caller is not the party the call belongs to. An open or ended transfer that is
// called about lives 24 hours on from the call once it has been accepted.
DsHistoryTransfer* visible_transfer(ServerState& state, const DsCaller& caller, const std::string& transfer_id,
                                    Party party) {
  auto found = state.ds.history_transfers.find(transfer_id);
  if (found == state.ds.history_transfers.end()) return nullptr;
  DsHistoryTransfer& transfer = found->second;
  const std::int64_t now = now_secs(state);
  // Expiry is checked before ownership, so any caller's lookup drops a dead entry. The deadline
  // itself counts as expired: a request made at second 1000 has expires_at 2800, is found at 2799
  // and is gone at 2800.
  if (now >= transfer.expires_at) {
    state.ds.history_transfers.erase(found);
    return nullptr;
  }
  // The user must match before device ids are compared, since devices are looked up by user and
  // device id together.
  if (transfer.user_id != caller.user_id) return nullptr;
  const bool is_source = caller.device_id == transfer.src_device_id;
  const bool is_receiver = caller.device_id == transfer.dst_device_id;
  const bool allowed = party == Party::source     ? is_source
                       : party == Party::receiver ? is_receiver
                                                  : (is_source || is_receiver);
  if (!allowed) return nullptr;
  // The extension happens before the handler looks at the state or the body, so a call that is
  // then refused still counts. The test is only for "requested", so ended transfers stay
  // answerable for another 24 hours, which lets a repeated decline, cancel or complete find its
  // transfer.
  if (transfer.state != "requested") transfer.expires_at = now + kAcceptedLifetimeSecs;
  // Points at the stored entry itself, so what a handler writes through it is kept at once. It
  // must not be used after that entry is erased from the map.
  return &transfer;
}

// Names the present state in the conflict, for instance "transfer is cancelled". Handlers answer
// harmless repeats before they reach this.
Response wrong_state(const DsHistoryTransfer& transfer) {
  return conflict(fmt::format("transfer is {}", transfer.state));
}

// A revoked device is treated like one that does not exist.
bool is_live_device(const DsWorld& world, const std::string& user_id, const std::string& device_id) {
  auto found = world.devices.find({user_id, device_id});
  return found != world.devices.end() && !found->second.revoked;
}

// Checks the form only: valid base64 that decodes to the exact length. An empty result means the
// text passed; otherwise the caller returns the refusal it holds.
std::optional<Response> check_signature_text(std::string_view key, const std::string& text) {
  auto bytes = api::base64_decode(text);
  if (!bytes || bytes->size() != kSignatureBytes) {
    return bad_request(fmt::format("\"{}\" is not a 2420-byte signature in base64", key));
  }
  return std::nullopt;
}

// The caller becomes the receiver and the body names the source. All checks come before the map is
// touched, so a refused request leaves no entry behind.
Response request_transfer(const DsCaller& caller, const core::RequestTransferBody& body, ServerState& state) {
  if (body.transfer_id.empty() || body.transfer_id.size() > 128) return bad_request("\"transfer_id\" must be 1 to 128 bytes");
  if (body.via != "link" && body.via != "sibling") return bad_request("\"via\" is \"link\" or \"sibling\"");
  auto req = api::base64_decode(body.req);
  if (!req) return bad_request("\"req\" is not base64");
  if (req->size() > kMaxReqBytes) return payload_too_large("\"req\" is larger than 256 KiB");
  if (auto refused = check_signature_text("req_sig", body.req_sig)) return *refused;
  // A device cannot name itself as the source, and it gets the same 404 as for an unknown or
  // revoked device.
  if (body.src_device_id == caller.device_id || !is_live_device(state.ds, caller.user_id, body.src_device_id)) {
    return not_found("no such device");
  }
  const std::int64_t now = now_secs(state);
  // Ids are shared by all users, so this searches the map directly; visible_transfer would hide
  // another user's entry. An expired entry does not block the id, and the assignment below
  // overwrites it.
  if (auto taken = state.ds.history_transfers.find(body.transfer_id); taken != state.ds.history_transfers.end()) {
    if (now < taken->second.expires_at) return conflict("transfer id is taken");
  }
  DsHistoryTransfer transfer{.transfer_id = body.transfer_id,
                             .user_id = caller.user_id,
                             .src_device_id = body.src_device_id,
                             .dst_device_id = caller.device_id,
                             .via = body.via,
                             .state = "requested",
                             .req = body.req,
                             .req_sig = body.req_sig,
                             .created_at = now,
                             .expires_at = now + kRequestLifetimeSecs};
  // `transfer` has been moved from after this line, so the answer and the event read the stored
  // entry.
  auto& stored = state.ds.history_transfers[body.transfer_id] = std::move(transfer);
  return told(record_response(core::RequestTransferResponse{.expires_at = stored.expires_at}), stored, "requested");
}

// Lists the open requests that wait for the calling device as their source. The body is ignored,
// because the caller's identity is all the search needs.
Response pending_transfers(const DsCaller& caller, const api::ordered_json&, ServerState& state) {
  core::PendingTransfersResponse answer;
  const std::int64_t now = now_secs(state);
  // Sweeps expired transfers of every user, not just the caller's. Elsewhere an expired entry goes
  // only when its own id is called about or requested again.
  std::erase_if(state.ds.history_transfers, [&](const auto& entry) { return now >= entry.second.expires_at; });
  for (const auto& [id, transfer] : state.ds.history_transfers) {
    if (transfer.user_id != caller.user_id || transfer.src_device_id != caller.device_id) continue;
    if (transfer.state != "requested") continue;
    answer.requests.push_back(core::PendingTransfer{.transfer_id = transfer.transfer_id,
                                                    .dst_device_id = transfer.dst_device_id,
                                                    .via = transfer.via,
                                                    .req = transfer.req,
                                                    .req_sig = transfer.req_sig,
                                                    .created_at = transfer.created_at,
                                                    .expires_at = transfer.expires_at});
  }
  return record_response(answer);
}

Response accept_transfer(const DsCaller& caller, const core::AcceptTransferBody& body, ServerState& state) {
  DsHistoryTransfer* transfer = visible_transfer(state, caller, body.transfer_id, Party::source);
  if (!transfer) return no_transfer();
  // A source that lost the first answer can send the same accept again. The comparison is on the
  // base64 text as posted, and it must come before the state check, which would turn the repeat
  // into a conflict.
  if (transfer->state == "accepted" && transfer->acc == body.acc && transfer->acc_sig == body.acc_sig) {
    return record_response(core::AcceptTransferResponse{.expires_at = transfer->expires_at});
  }
  if (transfer->state != "requested") return wrong_state(*transfer);
  auto acc = api::base64_decode(body.acc);
  if (!acc || acc->empty()) return bad_request("\"acc\" is not base64");
  if (auto refused = check_signature_text("acc_sig", body.acc_sig)) return *refused;
  transfer->state = "accepted";
  transfer->acc = body.acc;
  transfer->acc_sig = body.acc_sig;
  // visible_transfer did not extend the deadline, as the state was still "requested" then, so the
  // 24 hours are started here.
  transfer->expires_at = now_secs(state) + kAcceptedLifetimeSecs;
  return told(record_response(core::AcceptTransferResponse{.expires_at = transfer->expires_at}), *transfer,
              "accepted");
}

Response decline_transfer(const DsCaller& caller, const core::TransferRef& body, ServerState& state) {
  DsHistoryTransfer* transfer = visible_transfer(state, caller, body.transfer_id, Party::source);
  if (!transfer) return no_transfer();
  if (transfer->state == "declined") return json_response(200, core::status_ok_json());
  if (transfer->state != "requested") return wrong_state(*transfer);
  // Ends the transfer but keeps the entry, so either side can still read the outcome through
  // status until it expires.
  transfer->state = "declined";
  return told(json_response(200, core::status_ok_json()), *transfer, "declined");
}

// Asking for the status also keeps an accepted transfer alive, and the answer shows the new
// deadline: asked at second 5000, expires_at is 91400.
Response transfer_status(const DsCaller& caller, const core::TransferRef& body, ServerState& state) {
  DsHistoryTransfer* transfer = visible_transfer(state, caller, body.transfer_id, Party::either);
  if (!transfer) return no_transfer();
  core::TransferStatusResponse answer{.transfer_id = transfer->transfer_id,
                                      .src_device_id = transfer->src_device_id,
                                      .dst_device_id = transfer->dst_device_id,
                                      .via = transfer->via,
                                      .req = transfer->req,
                                      .req_sig = transfer->req_sig,
                                      .acc = transfer->acc,
                                      .acc_sig = transfer->acc_sig,
                                      .acked_through = transfer->acked_through,
                                      .stored_through = transfer->stored_through,
                                      .expires_at = transfer->expires_at};
  // Turns the stored text into the enum by trying the values 0 to 4. The bound must grow if a
  // state is added, or the new one would never match and answer.state would keep its default.
  for (std::size_t i = 0; i < 5; ++i) {
    const auto s = static_cast<core::DsTransferState>(i);
    if (core::ds_transfer_state_text(s) == transfer->state) answer.state = s;
  }
  return record_response(answer);
}

Response cancel_transfer(const DsCaller& caller, const core::TransferRef& body, ServerState& state) {
  DsHistoryTransfer* transfer = visible_transfer(state, caller, body.transfer_id, Party::either);
  if (!transfer) return no_transfer();
  if (transfer->state == "cancelled") return json_response(200, core::status_ok_json());
  // Both open states can be cancelled; a declined or completed transfer has already ended and
  // answers with a conflict.
  if (transfer->state != "requested" && transfer->state != "accepted") return wrong_state(*transfer);
  transfer->state = "cancelled";
  // Only the sealed chunks are dropped. The request, the acceptance and both indices stay for
  // status calls.
  transfer->chunks.clear();
  return told(json_response(200, core::status_ok_json()), *transfer, "cancelled");
}

// Checks run from cheap repeats to real storing: an acknowledged index, then a held one, then the
// window. Only a newly stored chunk raises an event.
Response put_chunk(const DsCaller& caller, const core::PutChunkRequest& body, ServerState& state) {
  DsHistoryTransfer* transfer = visible_transfer(state, caller, body.transfer_id, Party::source);
  if (!transfer) return no_transfer();
  if (transfer->state != "accepted") return wrong_state(*transfer);
  auto sealed = api::base64_decode(body.sealed);
  if (!sealed) return bad_request("\"sealed\" is not base64");
  if (sealed->size() > kMaxSealedBytes) return payload_too_large("\"sealed\" is larger than 1 MiB and 42 bytes");
  // Signed, so that it can be compared with the signed indices kept in the transfer.
  const auto idx = static_cast<std::int64_t>(body.idx);
  // Storing a chunk does not move the acknowledged index, so this one answer fits every successful
  // path below.
  const core::PutChunkResponse answer{.acked_through = transfer->acked_through};
  // An index the receiver acknowledged was taken once; its bytes are gone, so a repeat is taken.
  if (idx <= transfer->acked_through) return record_response(answer);
  auto held = std::ranges::find_if(transfer->chunks, [&](const DsHeldChunk& c) { return c.idx == body.idx; });
  if (held != transfer->chunks.end()) {
    if (held->sealed == body.sealed) return record_response(answer);
    return conflict(fmt::format("different bytes at index {}", body.idx));
  }
  // With 4 acknowledged, indices 5 to 12 are taken and 13 is refused until the receiver
  // acknowledges 5.
  if (idx > transfer->acked_through + kPutWindow) return conflict("window full");
  transfer->chunks.push_back(DsHeldChunk{.idx = body.idx, .sealed = body.sealed});
  // Chunks may arrive in any order within the window; putting 7 and then 6 leaves them held as 6,
  // 7.
  std::ranges::sort(transfer->chunks, {}, &DsHeldChunk::idx);
  // The highest index put so far, not a promise that every index below it is held.
  transfer->stored_through = std::max(transfer->stored_through, idx);
  return told(record_response(answer), *transfer, "chunk_stored");
}

Response get_chunk(const DsCaller& caller, const core::ChunkRequest& body, ServerState& state) {
  DsHistoryTransfer* transfer = visible_transfer(state, caller, body.transfer_id, Party::receiver);
  if (!transfer) return no_transfer();
  if (transfer->state != "accepted") return wrong_state(*transfer);
  core::GetChunkResponse answer{.sealed = std::nullopt, .acked_through = transfer->acked_through};
  auto held = std::ranges::find_if(transfer->chunks, [&](const DsHeldChunk& c) { return c.idx == body.idx; });
  // An index that is not held is still a 200, with no sealed value. The acknowledged index in the
  // answer tells a chunk already dropped from one not yet put.
  if (held != transfer->chunks.end()) answer.sealed = held->sealed;
  return record_text_response(answer);
}

Response ack_chunk(const DsCaller& caller, const core::ChunkRequest& body, ServerState& state) {
  DsHistoryTransfer* transfer = visible_transfer(state, caller, body.transfer_id, Party::receiver);
  if (!transfer) return no_transfer();
  if (transfer->state != "accepted") return wrong_state(*transfer);
  const auto idx = static_cast<std::int64_t>(body.idx);
  // Keeps acked_through from passing stored_through, and so keeps the put window from running
  // ahead of what was put.
  if (idx > transfer->stored_through) return conflict(fmt::format("index {} was never stored", body.idx));
  // A repeated or late acknowledgement changes nothing and gets the present index back, without an
  // event.
  if (idx <= transfer->acked_through) {
    return record_response(core::AckChunkResponse{.acked_through = transfer->acked_through});
  }
  transfer->acked_through = idx;
  // An acknowledgement covers everything up to its index. With 4 acknowledged and 5, 6, 7 held,
  // acknowledging 6 drops 5 and 6, keeps 7 and moves the window's end from 12 to 14.
  std::erase_if(transfer->chunks, [&](const DsHeldChunk& c) { return static_cast<std::int64_t>(c.idx) <= idx; });
  return told(record_response(core::AckChunkResponse{.acked_through = transfer->acked_through}), *transfer,
              "chunk_acked");
}

Response complete_transfer(const DsCaller& caller, const core::TransferRef& body, ServerState& state) {
  DsHistoryTransfer* transfer = visible_transfer(state, caller, body.transfer_id, Party::receiver);
  if (!transfer) return no_transfer();
  if (transfer->state == "completed") return json_response(200, core::status_ok_json());
  if (transfer->state != "accepted") return wrong_state(*transfer);
  // The receiver alone decides that it is done; chunks still held at this point are dropped
  // without an acknowledgement.
  transfer->state = "completed";
  transfer->chunks.clear();
  return told(json_response(200, core::status_ok_json()), *transfer, "completed");
}

}  // namespace

// Found through the type_identity argument, which lets the codec pick the table by type. The table
// has static storage, so the reference stays valid.
const api::WireRecord<DsHeldChunk>& wire_record(std::type_identity<DsHeldChunk>) { return kDsHeldChunk; }
const api::WireRecord<DsHistoryTransfer>& wire_record(std::type_identity<DsHistoryTransfer>) {
  return kDsHistoryTransfer;
}

void register_history_transfer_routes(RouteTable& routes) {
  // signed_route supplies the DsCaller that each handler relies on to tell source from receiver.
  routes.add("POST", std::string(core::kHistoryRequestPath), signed_route(request_transfer));
  routes.add("POST", std::string(core::kHistoryPendingPath), signed_route(pending_transfers));
  routes.add("POST", std::string(core::kHistoryAcceptPath), signed_route(accept_transfer));
  routes.add("POST", std::string(core::kHistoryDeclinePath), signed_route(decline_transfer));
  routes.add("POST", std::string(core::kHistoryStatusPath), signed_route(transfer_status));
  routes.add("POST", std::string(core::kHistoryCancelPath), signed_route(cancel_transfer));
  routes.add("POST", std::string(core::kHistoryChunkPutPath), signed_route(put_chunk));
  routes.add("POST", std::string(core::kHistoryChunkGetPath), signed_route(get_chunk));
  routes.add("POST", std::string(core::kHistoryChunkAckPath), signed_route(ack_chunk));
  routes.add("POST", std::string(core::kHistoryCompletePath), signed_route(complete_transfer));
  // Every transfer the service holds, as kept: {"transfers": [...]}.
  routes.add("GET", "/_test/ds/history-transfers", [](const Request&, ServerState& state) {
    // Reads the map without sweeping it, so expired transfers that nobody has called about since
    // still appear. That also keeps the world_read_only mark below true.
    ordered_json transfers = ordered_json::array();
    for (const auto& [id, transfer] : state.ds.history_transfers) transfers.push_back(api::to_wire_json(transfer));
    Response answer = json_response(200, {{"transfers", std::move(transfers)}});
    answer.world_read_only = true;
    return answer;
  });
}

}  // namespace venlox::testbed
