#include "venlox/core/ds/room_calls.hpp"

#include "venlox/api/utf8.hpp"

namespace venlox::core {

namespace {
constexpr std::string_view kTokenPath = "/v1/livekit/token";
constexpr std::string_view kIdentitiesPath = "/v1/livekit/identities";

ResolvedIdentity read_resolved_identity(const api::JsonValue& value, bool& failed) {
  WireRecord r(value, {"identity", "user_id", "name", "kind"}, failed);
  ResolvedIdentity out;
  out.identity = r.text("identity");
  out.user_id = r.text("user_id");
  out.name = r.text_or_empty("name");
  out.kind = r.optional_text("kind");
  return out;
}

}  // namespace

api::ordered_json to_json(const LivekitTokenRequest& request) {
  api::ordered_json out;
  out["room"] = request.room;
  out["kind"] = text_or_null(request.kind);
  out["user_id"] = text_or_null(request.user_id);
  out["device_id"] = text_or_null(request.device_id);
  return out;
}

LivekitTokenResponse read_livekit_token_response(const api::JsonValue& value, bool& failed) {
  WireRecord r(value, {"token", "url"}, failed);
  LivekitTokenResponse out;
  out.token = r.text("token");
  out.url = r.text("url");
  return out;
}

api::ordered_json to_json(const LivekitIdentitiesRequest& request) {
  api::ordered_json out;
  out["room"] = request.room;
  out["identities"] = request.identities;
  out["user_id"] = text_or_null(request.user_id);
  return out;
}

LivekitIdentitiesResponse read_livekit_identities_response(const api::JsonValue& value, bool& failed) {
  WireRecord r(value, {"identities"}, failed);
  return LivekitIdentitiesResponse{.identities = r.list<ResolvedIdentity>("identities", true, read_resolved_identity)};
}

std::string choose_room_url(const std::string& answer_url, const std::string& configured_url) {
  return api::trim_unicode_white_space(answer_url).empty() ? configured_url : answer_url;
}

asio::awaitable<CoreResult<RoomAccess>> fetch_livekit_token(std::shared_ptr<AppState> state, std::string room,
                                                            std::string kind) {
  const auto device_id = co_await state->ds().device_id.get();
  auto active_user_for_signing_call = active_user_for_signing(state);
  auto user = co_await std::move(active_user_for_signing_call);
  if (!user) co_return std::unexpected(std::move(user.error()));
  LivekitTokenRequest request{.room = std::move(room), .kind = std::move(kind), .user_id = std::move(*user), .device_id = device_id};
  const std::string path(kTokenPath);
  api::ordered_json body = to_json(request);
  auto ds_typed_read_text_call = ds_typed_read_text(state, path, RequestClass::Write, std::move(body));
  auto text = co_await std::move(ds_typed_read_text_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto answer = decode_answer<LivekitTokenResponse>(kTokenPath, *text, read_livekit_token_response);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return RoomAccess{.token = std::move(answer->token), .url = choose_room_url(answer->url, state->config().livekit_url)};
}

asio::awaitable<CoreResult<std::vector<ResolvedIdentity>>> fetch_room_identities(std::shared_ptr<AppState> state,
                                                                                  std::string room,
                                                                                  std::vector<std::string> identities) {
  if (identities.empty()) co_return std::vector<ResolvedIdentity>{};
  auto active_user_for_signing_call = active_user_for_signing(state);
  auto user = co_await std::move(active_user_for_signing_call);
  if (!user) co_return std::unexpected(std::move(user.error()));
  LivekitIdentitiesRequest request{.room = std::move(room), .identities = std::move(identities), .user_id = std::move(*user)};
  const std::string path(kIdentitiesPath);
  api::ordered_json body = to_json(request);
  auto ds_typed_read_text_call = ds_typed_read_text(state, path, RequestClass::Write, std::move(body));
  auto text = co_await std::move(ds_typed_read_text_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto answer = decode_answer<LivekitIdentitiesResponse>(kIdentitiesPath, *text, read_livekit_identities_response);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->identities);
}

}  // namespace venlox::core
