/*
 * Handles adding a device to an account, from the new device's request through its approval or
 * rejection to the final step, and lists the account's security events page by page. The request
 * id links the awaiting, approving and rejecting commands. The steps that yield no data share one
 * helper that answers null, and the others convert the engine's record to JSON.
 */
#include "venlox/commands/enrollment_commands.hpp"

#include "venlox/core/ds/enrollment_calls.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/account/security_events.hpp"
#include "venlox/engine/enrollment/enrollment_flow.hpp"

namespace venlox::commands {

// Empty text means the cursor can be read. The cursor itself is discarded, and
// list_security_events builds its own from the same JSON.
std::string read_security_event_cursor_reason(const api::JsonValue& value) {
  auto cursor = api::read_wire<core::SecurityEventCursor>(value);
  return cursor ? std::string() : cursor.error().text();
}

namespace enrollment {

namespace {

namespace asio = boost::asio;
namespace flow = engine::enrollment;

// A body whose engine call answers nothing on success.
asio::awaitable<Reply> null_or_failure(asio::awaitable<core::CoreResult<void>> call) {
  auto done = co_await std::move(call);
  if (!done) co_return failure(done.error());
  co_return ordered_json(nullptr);
}

}  // namespace

asio::awaitable<Reply> start_device_enrollment(args::start_device_enrollment context) {
  auto start_call = flow::start_device_enrollment(context.managed<core::AppState>(), context.userId());
  auto started = co_await std::move(start_call);
  if (!started) co_return failure(started.error());
  co_return flow::enrollment_start_json(*started);
}

asio::awaitable<Reply> await_enrollment_approval(args::await_enrollment_approval context) {
  auto wait_call = flow::await_enrollment_approval(context.managed<core::AppState>(), context.requestId());
  // Suspends until the engine has an answer for the request. An error is a failed wait; the answer
  // itself, whatever it says, goes back as JSON.
  auto answer = co_await std::move(wait_call);
  if (!answer) co_return failure(answer.error());
  co_return flow::enrollment_approval_json(*answer);
}

asio::awaitable<Reply> list_pending_enrollment_requests(args::list_pending_enrollment_requests context) {
  auto list_call = flow::list_pending_enrollment_requests(context.managed<core::AppState>(), context.userId());
  auto pending = co_await std::move(list_call);
  if (!pending) co_return failure(pending.error());
  co_return flow::pending_enrollments_json(*pending);
}

asio::awaitable<Reply> approve_device_enrollment(args::approve_device_enrollment context) {
  co_return co_await null_or_failure(flow::approve_device_enrollment(
      context.managed<core::AppState>(), context.requestId(), context.verificationCode()));
}

asio::awaitable<Reply> reject_device_enrollment(args::reject_device_enrollment context) {
  co_return co_await null_or_failure(
      flow::reject_device_enrollment(context.managed<core::AppState>(), context.requestId()));
}

asio::awaitable<Reply> finalize_device_enrollment(args::finalize_device_enrollment context) {
  co_return co_await null_or_failure(
      flow::finalize_device_enrollment(context.managed<core::AppState>(), context.userId()));
}

asio::awaitable<Reply> list_security_events(args::list_security_events context) {
  std::optional<core::SecurityEventCursor> before;
  // A null pointer means no cursor was given, and the empty optional then goes to the engine. With
  // one, both fields are copied into strings, so the page request does not depend on the context's
  // JSON. The at() calls throw on a missing key, which is why the earlier check matters.
  if (const ordered_json* cursor = context.before()) {
    // Checked when the arguments were decoded.
    before = core::SecurityEventCursor{.created_at = cursor->at("created_at").get<std::string>(),
                                       .id = cursor->at("id").get<std::string>()};
  }
  auto list_call = engine::list_security_events(context.managed<core::AppState>(), context.userId(),
                                                context.limit(), std::move(before), context.kinds());
  auto page = co_await std::move(list_call);
  if (!page) co_return failure(page.error());
  co_return api::to_wire_json(*page);
}

}  // namespace enrollment

}  // namespace venlox::commands
