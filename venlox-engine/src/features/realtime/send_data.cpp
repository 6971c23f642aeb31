/*
 * Sends a JSON payload to a room through the service, either awaited with a result or as a
 * background task that only logs its failure. Both spawning functions share one relay, which runs
 * the awaited call. That call needs the active user first, then writes the body, posts it, checks
 * the status and decodes the answer, stopping at the first error.
 */
#include "venlox/engine/realtime/send_data.hpp"

#include <fmt/core.h>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/core/ds/ds_refused.hpp"
#include "venlox/core/ds/typed_call.hpp"
#include "venlox/core/http_status.hpp"

namespace venlox::engine::realtime {

namespace {

namespace asio = boost::asio;

// The task's body takes its arguments by value, so they live as long as it runs.
asio::awaitable<void> relay_task(std::shared_ptr<core::AppState> state, std::string room,
                                 nlohmann::ordered_json payload) {
  auto send_call = ds_livekit_send_data(std::move(state), std::move(room), std::move(payload));
  if (auto sent = co_await std::move(send_call); !sent) {
    core::diag_logf("[inbox] SendData error (non-fatal): {}", sent.error().display());
  }
}

void spawn_relay(std::shared_ptr<core::AppState> state, std::string room, nlohmann::ordered_json payload) {
  // Taken before the move into the capture, which leaves the pointer empty.
  auto& owner = *state;
  owner.spawn([state = std::move(state), room = std::move(room), payload = std::move(payload)]() {
    // The captures are copied into the coroutine's own parameters, so the running task does not
    // depend on the lambda object.
    return relay_task(state, room, payload);
  });
}

}  // namespace

std::optional<LivekitSendDataResponse> read_livekit_send_data_response(std::string_view text) {
  auto read = api::read_wire_text<LivekitSendDataResponse>(text);
  // The reason for a failed read is dropped here; the caller reports a general decoding error
  // instead.
  if (!read) return std::nullopt;
  return std::move(*read);
}

asio::awaitable<core::CoreResult<bool>> ds_livekit_send_data(std::shared_ptr<core::AppState> state, std::string room,
                                                             nlohmann::ordered_json payload) {
  auto user_call = core::active_user_for_signing(state);
  auto user = co_await std::move(user_call);
  // Without an active user nothing is posted.
  if (!user) co_return std::unexpected(std::move(user.error()));
  nlohmann::ordered_json request;
  request["room"] = std::move(room);
  request["payload"] = std::move(payload);
  request["user_id"] = std::move(*user);
  auto body = core::write_request_body(request, "ds_post");
  if (!body) co_return std::unexpected(std::move(body.error()));
  const std::string path(kSendDataPath);
  auto post_call = core::ds_post(std::move(*body), state, path, core::RequestClass::Write);
  auto answer = co_await std::move(post_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto check_call = core::ds_response_check_status(std::move(*answer), path, "ds_post");
  auto checked = co_await std::move(check_call);
  if (!checked) {
    // A refusal by the service becomes a plain message with the status and the answer's body;
    // other errors pass through with their type intact.
    if (const auto* refused = checked.error().downcast<core::DsRefused>()) {
      co_return std::unexpected(core::CoreError::message(
          fmt::format("ds_livekit_send_data {}: {}", core::http_status_text(refused->status), refused->body)));
    }
    co_return std::unexpected(std::move(checked.error()));
  }
  auto text_call = core::read_answer_text(std::move(*checked), path);
  auto text = co_await std::move(text_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto decoded = read_livekit_send_data_response(*text);
  if (!decoded) co_return std::unexpected(core::ds_decode_error(path, core::kBodyDecodingError));
  // An answer without the field counts as delivered, so false comes back only when the service
  // says so.
  co_return decoded->delivered.value_or(true);
}

void spawn_realtime_publish(std::shared_ptr<core::AppState> state, std::string room, nlohmann::ordered_json payload) {
  spawn_relay(std::move(state), std::move(room), std::move(payload));
}

void spawn_send_data_task(std::shared_ptr<core::AppState> state, std::string room, nlohmann::ordered_json payload) {
  spawn_relay(std::move(state), std::move(room), std::move(payload));
}

}  // namespace venlox::engine::realtime
