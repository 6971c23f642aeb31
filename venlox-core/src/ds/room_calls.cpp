/*
 * Asks the DS for LiveKit room access, for the people behind room identities, for room head counts
 * and for a room's participants. Each of the four calls first gets the active user from
 * active_user_for_signing, puts that id in the request, posts it through ds_typed_read_text and
 * decodes the answer text into a typed record. An error at one step ends the call and is returned,
 * so later steps can rely on the values before them. The records above the calls define the JSON
 * on both sides, and the wire_record overloads make them reachable by type.
 */
#include "venlox/core/ds/room_calls.hpp"

#include <fmt/core.h>

#include "venlox/core/ds/ds_refused.hpp"
#include "venlox/core/http_status.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::core {

namespace {
// These paths serve twice: as the request target, and as the path handed to the decoder along with
// the answer text.
constexpr std::string_view kTokenPath = "/v1/livekit/token";
constexpr std::string_view kIdentitiesPath = "/v1/livekit/identities";
constexpr std::string_view kRoomCountsPath = "/v1/livekit/room-counts";
constexpr std::string_view kParticipantsPath = "/v1/livekit/participants";

using api::Absent;
using api::WireField;
using api::WireForms;
using api::field;

constexpr WireField<LivekitTokenRequest> kTokenRequestFields[] = {
    field<&LivekitTokenRequest::room>("room"), field<&LivekitTokenRequest::kind>("kind"),
    field<&LivekitTokenRequest::user_id>("user_id"), field<&LivekitTokenRequest::device_id>("device_id")};
constexpr api::WireRecord<LivekitTokenRequest> kTokenRequest{"struct LivekitTokenRequest", kTokenRequestFields};

constexpr WireField<LivekitTokenResponse> kTokenResponseFields[] = {field<&LivekitTokenResponse::token>("token"),
                                                                   field<&LivekitTokenResponse::url>("url")};
constexpr api::WireRecord<LivekitTokenResponse> kTokenResponse{"struct LivekitTokenResponse", kTokenResponseFields,
                                                               WireForms::object_or_array};

// The or_default setting concerns reading: a request without identities reads as one with an empty
// list. The sending side below never posts an empty list.
constexpr WireField<LivekitIdentitiesRequest> kIdentitiesRequestFields[] = {
    field<&LivekitIdentitiesRequest::room>("room"),
    field<&LivekitIdentitiesRequest::identities>("identities", Absent::or_default),
    field<&LivekitIdentitiesRequest::user_id>("user_id")};
constexpr api::WireRecord<LivekitIdentitiesRequest> kIdentitiesRequest{"struct LivekitIdentitiesRequest",
                                                                       kIdentitiesRequestFields};

// A participant without a display name reads as an empty name.
constexpr WireField<ResolvedIdentity> kIdentityFields[] = {
    field<&ResolvedIdentity::identity>("identity"), field<&ResolvedIdentity::user_id>("user_id"),
    field<&ResolvedIdentity::name>("name", Absent::or_default), field<&ResolvedIdentity::kind>("kind")};
// This record is shared by two answers, the identities lookup and the participants list, so a
// change to its fields affects both.
constexpr api::WireRecord<ResolvedIdentity> kIdentity{"struct ResolvedIdentity", kIdentityFields,
                                                      WireForms::object_or_array};

// An answer without the identities key decodes to an empty list, not to an error.
constexpr WireField<LivekitIdentitiesResponse> kIdentitiesResponseFields[] = {
    field<&LivekitIdentitiesResponse::identities>("identities", Absent::or_default)};
constexpr api::WireRecord<LivekitIdentitiesResponse> kIdentitiesResponse{
    "struct LivekitIdentitiesResponse", kIdentitiesResponseFields, WireForms::object_or_array};

constexpr WireField<LivekitRoomCountsRequest> kRoomCountsRequestFields[] = {
    field<&LivekitRoomCountsRequest::rooms>("rooms"), field<&LivekitRoomCountsRequest::user_id>("user_id")};
constexpr api::WireRecord<LivekitRoomCountsRequest> kRoomCountsRequest{"struct LivekitRoomCountsRequest",
                                                                       kRoomCountsRequestFields};

constexpr WireField<LivekitRoomCount> kRoomCountFields[] = {field<&LivekitRoomCount::room>("room"),
                                                           field<&LivekitRoomCount::count>("count")};
// No wire form is named here, so the record keeps the default of api::WireRecord, unlike the token
// and identities answers, which also accept arrays.
constexpr api::WireRecord<LivekitRoomCount> kRoomCount{"struct LivekitRoomCount", kRoomCountFields};

// A missing counts key gives an empty list, so a caller can't tell it from an answer that lists no
// rooms.
constexpr WireField<LivekitRoomCountsResponse> kRoomCountsResponseFields[] = {
    field<&LivekitRoomCountsResponse::counts>("counts", Absent::or_default)};
constexpr api::WireRecord<LivekitRoomCountsResponse> kRoomCountsResponse{"struct LivekitRoomCountsResponse",
                                                                         kRoomCountsResponseFields};

constexpr WireField<LivekitParticipantsRequest> kParticipantsRequestFields[] = {
    field<&LivekitParticipantsRequest::room>("room"), field<&LivekitParticipantsRequest::user_id>("user_id")};
constexpr api::WireRecord<LivekitParticipantsRequest> kParticipantsRequest{"struct LivekitParticipantsRequest",
                                                                           kParticipantsRequestFields};

// The elements are ResolvedIdentity values, so each one is read by the kIdentity record.
constexpr WireField<LivekitParticipantsResponse> kParticipantsResponseFields[] = {
    field<&LivekitParticipantsResponse::participants>("participants", Absent::or_default)};
constexpr api::WireRecord<LivekitParticipantsResponse> kParticipantsResponse{"struct LivekitParticipantsResponse",
                                                                             kParticipantsResponseFields};

}  // namespace

// The std::type_identity argument is an empty tag that picks the overload. The returned reference
// stays valid for the whole run, since the records are constants with static storage.
const api::WireRecord<LivekitRoomCountsRequest>& wire_record(std::type_identity<LivekitRoomCountsRequest>) {
  return kRoomCountsRequest;
}
const api::WireRecord<LivekitRoomCount>& wire_record(std::type_identity<LivekitRoomCount>) { return kRoomCount; }
const api::WireRecord<LivekitRoomCountsResponse>& wire_record(std::type_identity<LivekitRoomCountsResponse>) {
  return kRoomCountsResponse;
}
const api::WireRecord<LivekitParticipantsRequest>& wire_record(std::type_identity<LivekitParticipantsRequest>) {
  return kParticipantsRequest;
}
const api::WireRecord<LivekitParticipantsResponse>& wire_record(std::type_identity<LivekitParticipantsResponse>) {
  return kParticipantsResponse;
}

const api::WireRecord<LivekitTokenRequest>& wire_record(std::type_identity<LivekitTokenRequest>) { return kTokenRequest; }
const api::WireRecord<LivekitTokenResponse>& wire_record(std::type_identity<LivekitTokenResponse>) {
  return kTokenResponse;
}
const api::WireRecord<LivekitIdentitiesRequest>& wire_record(std::type_identity<LivekitIdentitiesRequest>) {
  return kIdentitiesRequest;
}
const api::WireRecord<ResolvedIdentity>& wire_record(std::type_identity<ResolvedIdentity>) { return kIdentity; }
const api::WireRecord<LivekitIdentitiesResponse>& wire_record(std::type_identity<LivekitIdentitiesResponse>) {
  return kIdentitiesResponse;
}

api::ordered_json to_json(const LivekitTokenRequest& request) { return api::to_wire_json(request); }

// Passed to decode_answer as its reader by fetch_livekit_token; the failed flag tells a bad value
// apart from a good one.
LivekitTokenResponse read_livekit_token_response(const api::JsonValue& value, bool& failed) {
  return read_answer_record<LivekitTokenResponse>(value, failed);
}

api::ordered_json to_json(const LivekitIdentitiesRequest& request) { return api::to_wire_json(request); }

// Reader for fetch_room_identities, with the same contract as the token reader above.
LivekitIdentitiesResponse read_livekit_identities_response(const api::JsonValue& value, bool& failed) {
  return read_answer_record<LivekitIdentitiesResponse>(value, failed);
}

std::string choose_room_url(const std::string& answer_url, const std::string& configured_url) {
  return text::trim_unicode_white_space(answer_url).empty() ? configured_url : answer_url;
}

// Gets a token for one room and kind. Room and kind are by-value parameters because an asio
// awaitable starts when it is awaited, and a reference could have expired by then.
asio::awaitable<CoreResult<RoomAccess>> fetch_livekit_token(std::shared_ptr<AppState> state, std::string room,
                                                            std::string kind) {
  // The device id is read before the user is looked up and is held as a local copy, so the request
  // uses the value as it was at this moment.
  const auto device_id = co_await state->ds().device_id.get();
  auto active_user_for_signing_call = active_user_for_signing(state);
  auto user = co_await std::move(active_user_for_signing_call);
  // Without an active user the call ends here, before anything is posted.
  if (!user) co_return std::unexpected(std::move(user.error()));
  LivekitTokenRequest request{.room = std::move(room), .kind = std::move(kind), .user_id = std::move(*user), .device_id = device_id};
  const std::string path(kTokenPath);
  api::ordered_json body = to_json(request);
  // The state is passed as a copy of the shared_ptr, because it is needed again below for the
  // configured url.
  auto ds_typed_read_text_call = ds_typed_read_text(state, path, RequestClass::Write, std::move(body));
  auto text = co_await std::move(ds_typed_read_text_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto answer = decode_answer<LivekitTokenResponse>(kTokenPath, *text, read_livekit_token_response);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The token is moved out of the decoded answer, while the url is chosen between the answer and
  // the configuration.
  co_return RoomAccess{.token = std::move(answer->token), .url = choose_room_url(answer->url, state->config().livekit_url)};
}

// Resolves identities seen in a room to users. The answer's list is returned as it came: it is not
// matched against the requested identities, so callers should look entries up by identity and not
// by position.
asio::awaitable<CoreResult<std::vector<ResolvedIdentity>>> fetch_room_identities(std::shared_ptr<AppState> state,
                                                                                  std::string room,
                                                                                  std::vector<std::string> identities) {
  // Nothing to resolve means an empty success at once, with no user lookup and no request, so this
  // works even when there is no active user.
  if (identities.empty()) co_return std::vector<ResolvedIdentity>{};
  auto active_user_for_signing_call = active_user_for_signing(state);
  auto user = co_await std::move(active_user_for_signing_call);
  if (!user) co_return std::unexpected(std::move(user.error()));
  // Room, identities and user are moved into the request, so the locals must not be used after
  // this line.
  LivekitIdentitiesRequest request{.room = std::move(room), .identities = std::move(identities), .user_id = std::move(*user)};
  const std::string path(kIdentitiesPath);
  api::ordered_json body = to_json(request);
  auto ds_typed_read_text_call = ds_typed_read_text(state, path, RequestClass::Write, std::move(body));
  auto text = co_await std::move(ds_typed_read_text_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto answer = decode_answer<LivekitIdentitiesResponse>(kIdentitiesPath, *text, read_livekit_identities_response);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The list is a member of the answer, so it needs an explicit move to avoid a copy.
  co_return std::move(answer->identities);
}

// An empty room list is posted like any other here, in contrast to fetch_room_identities. The
// answer's entries carry their room name, which is what ties a count to a room.
asio::awaitable<CoreResult<std::vector<LivekitRoomCount>>> ds_livekit_room_counts(std::shared_ptr<AppState> state,
                                                                                  std::vector<std::string> rooms) {
  auto user_call = active_user_for_signing(state);
  auto user = co_await std::move(user_call);
  if (!user) co_return std::unexpected(std::move(user.error()));
  LivekitRoomCountsRequest request{.rooms = std::move(rooms), .user_id = std::move(*user)};
  // Sent as a Read, whereas the token and identities calls above go out as Write.
  auto text_call = ds_typed_read_text(state, std::string(kRoomCountsPath), RequestClass::Read, api::to_wire_json(request));
  auto text = co_await std::move(text_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  // decode_record is given no reader function, so this answer needs no adapter like the two above.
  auto answer = decode_record<LivekitRoomCountsResponse>(kRoomCountsPath, *text);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->counts);
}

// Lists who is in a room. It differs from the other calls in how it reports a refusal by the DS.
asio::awaitable<CoreResult<std::vector<ResolvedIdentity>>> ds_livekit_participants(std::shared_ptr<AppState> state,
                                                                                   std::string room) {
  auto user_call = active_user_for_signing(state);
  auto user = co_await std::move(user_call);
  if (!user) co_return std::unexpected(std::move(user.error()));
  LivekitParticipantsRequest request{.room = std::move(room), .user_id = std::move(*user)};
  auto text_call = ds_typed_read_text(state, std::string(kParticipantsPath), RequestClass::Read, api::to_wire_json(request));
  auto text = co_await std::move(text_call);
  if (!text) {
    // The downcast yields a pointer into the error held by text, so refused must be used before
    // that error is moved away. It is null for other kinds of error, which are passed on
    // unchanged.
    const auto* refused = text.error().downcast<DsRefused>();
    if (!refused) co_return std::unexpected(std::move(text.error()));
    // Turns the refusal into a plain message made of the call name, the status text and the body.
    // A body of "no such room" ends the message with ": no such room". The caller receives the
    // status as text, no longer as a DsRefused.
    co_return std::unexpected(
        CoreError::message(fmt::format("ds_livekit_participants {}: {}", http_status_text(refused->status), refused->body)));
  }
  auto answer = decode_record<LivekitParticipantsResponse>(kParticipantsPath, *text);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->participants);
}

}  // namespace venlox::core
