/*
 * Posts a payload for a room to the service as a background task. spawn_send_data_task hands the
 * state a callable that starts send_data_task, which awaits send_data and logs its error. The
 * caller of the spawn therefore gets no result and cannot tell whether the post went through.
 */
#include "venlox/engine/mls/realtime_send_data.hpp"

#include <fmt/core.h>

#include "venlox/core/diag.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/core/ds/typed_call.hpp"

namespace venlox::engine::mls {

namespace {

namespace asio = boost::asio;

// The signing user is looked up first, and without one nothing is posted.
asio::awaitable<core::CoreResult<void>> send_data(std::shared_ptr<core::AppState> state, std::string room,
                                                  nlohmann::ordered_json payload) {
  auto user_call = core::active_user_for_signing(state);
  auto user = co_await std::move(user_call);
  if (!user) co_return std::unexpected(std::move(user.error()));
  nlohmann::ordered_json request;
  request["room"] = std::move(room);
  request["payload"] = std::move(payload);
  request["user_id"] = std::move(*user);
  auto body = core::write_request_body(request, "ds_post");
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto post_call = core::ds_post(std::move(*body), state, std::string(kSendDataPath), core::RequestClass::Write);
  auto answer = co_await std::move(post_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // An answer outside 200 to 299 becomes an error as well, so a 404 reaches the log just as a
  // failed post does.
  if (answer->status < 200 || answer->status > 299) {
    co_return std::unexpected(core::CoreError::message(fmt::format("send-data answered {}", answer->status)));
  }
  co_return core::CoreResult<void>{};
}

// The task's body takes its arguments by value, so they live as long as it runs.
asio::awaitable<void> send_data_task(std::shared_ptr<core::AppState> state, std::string room,
                                     nlohmann::ordered_json payload) {
  auto send_call = send_data(std::move(state), std::move(room), std::move(payload));
  if (auto sent = co_await std::move(send_call); !sent) {
    core::diag_logf("[inbox] SendData error (non-fatal): {}", sent.error().display());
  }
}

}  // namespace

void spawn_send_data_task(std::shared_ptr<core::AppState> state, std::string room, nlohmann::ordered_json payload) {
  // Bound before the pointer is moved into the callable, since state is empty after that. The
  // captures are const inside the lambda, so the task receives copies of them.
  auto& owner = *state;
  owner.spawn([state = std::move(state), room = std::move(room), payload = std::move(payload)]() {
    return send_data_task(state, room, payload);
  });
}

}  // namespace venlox::engine::mls
