#pragma once
// What the delivery-service route files share: the usual refusals, reading a body as its
// request record, and the wrapper that checks a device signature before the body is read.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "venlox/api/rfc3339.hpp"
#include "venlox/api/ulid.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/core/ds/catch_up_call.hpp"
#include "venlox/core/ds/mls_state_calls.hpp"
#include "venlox/testbed/ds_auth.hpp"
#include "venlox/testbed/http_message.hpp"
#include "venlox/testbed/mls_world.hpp"
#include "venlox/testbed/server_state.hpp"

namespace venlox::testbed::ds_routes {

using ordered_json = nlohmann::ordered_json;
using json = nlohmann::json;

inline Response no_content() { return Response{.status = 204, .body = {}, .content_type = {}}; }
inline Response forbidden(std::string_view message) { return error_response(403, "forbidden", message); }
inline Response bad_request(std::string_view message) { return error_response(400, "bad_request", message); }
inline Response not_found(std::string_view message) { return error_response(404, "not_found", message); }
inline Response conflict(std::string_view message) { return error_response(409, "conflict", message); }

// The body read as the request record T, by the declaration the client writes it with;
// the 400 answer carries the reader's text.
template <class T>
std::expected<T, Response> read_request(const Request& request) {
  auto read = api::read_wire_text<T>(request.body);
  if (!read) return std::unexpected(bad_request(read.error().text()));
  return std::move(*read);
}

// The answer record as its declaration writes it.
template <class T>
Response record_response(const T& answer) {
  return json_response(200, api::to_wire_json(answer));
}

// The same bytes as record_response, written straight as text: no value tree holding a copy
// of each text, no second pass over them, for an answer that carries a sealed chunk of up to
// a mebibyte. A text that is not UTF-8 (the writer refuses it) is answered as
// record_response answers it, its bad bytes replaced.
template <class T>
Response record_text_response(const T& answer) {
  auto text = api::to_wire_text(answer);
  if (!text) return record_response(answer);
  return Response{.status = 200, .body = std::move(*text)};
}

// A device-signed endpoint: the signature is checked before the body is read. A handler
// that takes the world as const only reads it.
template <class Body>
auto signed_route(Response (*handler)(const DsCaller&, const Body&, const DsWorld&)) {
  return [handler](const Request& request, ServerState& state) -> Response {
    auto caller = authenticate_device(request, state.ds, state.clock.now());
    if (!caller) return std::move(caller.error());
    auto body = read_request<Body>(request);
    if (!body) return std::move(body.error());
    Response answer = handler(*caller, *body, std::as_const(state.ds));
    answer.world_read_only = true;
    return answer;
  };
}
template <class Body>
auto signed_route(Response (*handler)(const DsCaller&, const Body&, DsWorld&)) {
  return [handler](const Request& request, ServerState& state) -> Response {
    auto caller = authenticate_device(request, state.ds, state.clock.now());
    if (!caller) return std::move(caller.error());
    auto body = read_request<Body>(request);
    if (!body) return std::move(body.error());
    return handler(*caller, *body, state.ds);
  };
}

// A handler that needs the service's clock or controls as well.
template <class Body>
auto signed_route(Response (*handler)(const DsCaller&, const Body&, ServerState&)) {
  return [handler](const Request& request, ServerState& state) -> Response {
    auto caller = authenticate_device(request, state.ds, state.clock.now());
    if (!caller) return std::move(caller.error());
    auto body = read_request<Body>(request);
    if (!body) return std::move(body.error());
    return handler(*caller, *body, state);
  };
}

// The caller of an endpoint that takes either credential: device-signed when the
// signature headers are present, else by session token (device id: the device registered
// under the session, empty when none).
struct EitherCaller {
  DsCaller caller;
  bool by_session = false;
};
inline std::expected<EitherCaller, Response> authenticate_signed_or_session(const Request& request,
                                                                           const ServerState& state) {
  if (request.header("x-venlox-signature")) {
    auto caller = authenticate_device(request, state.ds, state.clock.now());
    if (!caller) return std::unexpected(std::move(caller.error()));
    return EitherCaller{.caller = std::move(*caller), .by_session = false};
  }
  auto user = authenticate_session(request, state.ds);
  if (!user) return std::unexpected(std::move(user.error()));
  std::string device;
  if (auto found = state.ds.session_devices.find(std::string(*request.header("x-venlox-session")));
      found != state.ds.session_devices.end()) {
    device = found->second;
  }
  return EitherCaller{.caller = DsCaller{.user_id = std::move(*user), .device_id = std::move(device)},
                      .by_session = true};
}

// The body's "user_id" when given must name the signer: a device reads for its own user.
inline std::optional<Response> check_acting_user(const DsCaller& caller, const std::optional<std::string>& user_id) {
  if (user_id && *user_id != caller.user_id) return forbidden("user_id is not the signing user");
  return std::nullopt;
}

// A body key other than "user_id" that names the caller (requester_id, creator_id) must
// name the signer too.
inline std::optional<Response> check_named_caller(const DsCaller& caller, const std::optional<std::string>& named,
                                                  std::string_view key) {
  if (named && *named != caller.user_id) return forbidden(std::string(key) + " is not the signing user");
  return std::nullopt;
}

// The conversation's group when the caller is one of its active members, acting from a
// device of the roster; else none.
inline const DsConversation* member_home(const DsCaller& caller, const DsWorld& world, std::string_view conversation_id) {
  const DsConversation* home = mls_home(world, conversation_id);
  if (!home || !is_active_member(world, *home, caller.user_id, caller.device_id)) return nullptr;
  return home;
}

// A keystate write (of a file key ring or a pin key) names its signer as "actor_id" and the
// signer's device as "device_id".
inline std::optional<Response> check_keystate_writer(const DsCaller& caller, const std::optional<std::string>& actor_id,
                                                     std::string_view device_id) {
  if (!actor_id || *actor_id != caller.user_id) return forbidden("actor_id is not the signing user");
  if (device_id != caller.device_id) return forbidden("device_id is not the signing device");
  return std::nullopt;
}

// Whether the conversation's group has reached (generation, epoch): a generation it has,
// at an epoch no later than that generation's log head. A keystate wrapped at a position
// never reached would outrank every real re-wrap and leave later members without the key.
inline bool position_reached(const DsConversation& home, std::int64_t generation, std::int64_t epoch) {
  if (generation < 0 || epoch < 0 || generation > current_generation(home)) return false;
  const DsGeneration* found = find_generation(home, generation);
  const std::int64_t head = found ? generation_head(*found) : 0;
  return (found || generation == 0) && epoch <= head;
}

// The refusal of a keystate at a position the conversation's group never reached.
inline std::optional<Response> check_position_reached(const DsConversation& home, std::int64_t generation,
                                                      std::int64_t epoch) {
  if (position_reached(home, generation, epoch)) return std::nullopt;
  return bad_request(
      fmt::format("keystate at generation {} epoch {} is beyond what the conversation has reached", generation, epoch));
}

// Appends an entry to the account's security log, stamped with a fresh id and the service's
// time; when no id can be made nothing is kept and the answer is 500.
std::optional<Response> append_security_event(ServerState& state, const DsCaller& caller,
                                              const core::SecurityEventBody& event);

inline const core::GroupMemberWire* group_member(const DsGroup& group, std::string_view user_id) {
  for (const auto& m : group.members) {
    if (m.user_id == user_id) return &m;
  }
  return nullptr;
}

// Only the exact role text "admin" manages a group.
inline bool is_group_admin(const DsGroup& group, std::string_view user_id) {
  const auto* member = group_member(group, user_id);
  return member && member->role == "admin";
}

// The group that holds the channel, or null.
inline const DsGroup* group_of_channel(const DsWorld& world, std::string_view channel_id) {
  for (const auto& [id, group] : world.groups) {
    for (const auto& channel : group.channels) {
      if (channel.id == channel_id) return &group;
    }
  }
  return nullptr;
}
inline DsGroup* group_of_channel(DsWorld& world, std::string_view channel_id) {
  return const_cast<DsGroup*>(group_of_channel(std::as_const(world), channel_id));
}

// The catch-up answer the device `caller` would be given for `body` now, its cursor advances
// left unapplied (mls_routes.cpp); what the /_test/ds/catch-up control shows.
Response catch_up_preview(const DsCaller& caller, const core::CatchUpRequest& body, const DsWorld& world);

}  // namespace venlox::testbed::ds_routes
