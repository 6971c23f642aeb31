#include "venlox/engine/mls/owed_welcome_poll.hpp"

#include "venlox/core/diag.hpp"

namespace venlox::engine::mls {

namespace asio = boost::asio;

asio::awaitable<void> run_owed_welcome_poll(std::shared_ptr<core::AppState> state, std::string device_id,
                                            WelcomePollContext context) {
  auto& welcomes = state->welcomes();
  if (context.catch_up.inside_pass || context.poll_active || !welcomes.welcomes_owed.load()) co_return;
  auto turn = co_await welcomes.owed_poll_mutex.lock();
  // Whoever held the turn before may have paid the debt already.
  if (!welcomes.welcomes_owed.load()) co_return;
  auto session_call = state->ds().signed_in_user.get();
  const std::optional<core::SignedInSession> session = co_await std::move(session_call);
  if (!session) co_return;
  auto poll_call = poll_welcomes_with_rerun(state, session->user_id, std::move(device_id), context);
  auto polled = co_await std::move(poll_call);
  if (!polled) core::diag_logf("[mls] owed welcome poll: {}", polled.error().display());
}

}  // namespace venlox::engine::mls
