/*
 * Creates call ids, names the rooms used for calls and inboxes, builds the invite and cancel
 * events, and sends a cancellation to the other user's inbox room. The id and event builders send
 * nothing themselves. Cancelling makes at most two attempts, the second after a pause and only for
 * a transient error.
 */
#include "venlox/engine/realtime/calls.hpp"

#include <array>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "venlox/api/ulid.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/server/directory.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/engine/realtime/send_data.hpp"

namespace venlox::engine::realtime {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> wait_before_retry(std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// A ULID joins a millisecond timestamp with 80 random bits, which is why ten bytes are drawn. If
// the random source fails, no id is made rather than a predictable one.
core::CoreResult<std::string> new_call_id() {
  std::array<std::uint8_t, 10> random{};
  if (auto filled = crypto::random_fill(random); !filled)
    return std::unexpected(core::CoreError::message("call id: the secure random source failed"));
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // time, so it becomes 0.
  return api::ulid_text(ms < 0 ? 0 : static_cast<std::uint64_t>(ms), random);
}

std::string call_room_name(std::string_view call_id) { return fmt::format("call-{}", call_id); }

std::string inbox_room_name(std::string_view user_id) { return fmt::format("inbox-{}", user_id); }

nlohmann::ordered_json call_invite_event(std::string_view call_id, std::string_view room_name,
                                         std::string_view caller_id, std::string_view caller_username) {
  nlohmann::ordered_json event;
  // The ordered JSON type keeps insertion order, so the order of these statements is the key order
  // of the serialized event.
  event["call_id"] = call_id;
  event["caller_id"] = caller_id;
  event["caller_username"] = caller_username;
  event["room_name"] = room_name;
  event["type"] = "call_invite";
  return event;
}

nlohmann::ordered_json call_canceled_event(std::string_view call_id) {
  nlohmann::ordered_json event;
  event["call_id"] = call_id;
  event["type"] = "call_canceled";
  return event;
}

asio::awaitable<core::CoreResult<void>> cancel_call(std::shared_ptr<core::AppState> state, std::string other_user_id,
                                                    std::string call_id) {
  // With no LiveKit URL configured there is nowhere to send to, and the call counts as cancelled.
  if (state->config().livekit_url.empty()) co_return core::CoreResult<void>{};
  const std::string room = inbox_room_name(other_user_id);
  const auto cancellation = call_canceled_event(call_id);
  auto first_call = ds_livekit_send_data(state, room, cancellation);
  auto first = co_await std::move(first_call);
  if (first) co_return core::CoreResult<void>{};
  // A lasting error is returned at once, since repeating the same request wouldn't help.
  if (!core::is_transient_error(first.error())) co_return std::unexpected(std::move(first.error()));
  core::diag_logf("[call] cancel_call: transient DS failure, retrying once: {}", first.error().display());
  auto wait_call = wait_before_retry(kCancelRetryWait);
  co_await std::move(wait_call);
  // Sends the identical event again, with the same call id. A second failure is returned whether
  // it is transient or not.
  auto second_call = ds_livekit_send_data(state, room, cancellation);
  auto second = co_await std::move(second_call);
  if (!second) co_return std::unexpected(std::move(second.error()));
  co_return core::CoreResult<void>{};
}

}  // namespace venlox::engine::realtime
