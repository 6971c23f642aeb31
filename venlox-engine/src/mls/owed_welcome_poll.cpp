#include "venlox/engine/mls/owed_welcome_poll.hpp"

#include "venlox/core/diag.hpp"
#include "venlox/core/ds/ds_post.hpp"

namespace venlox::engine::mls {

namespace asio = boost::asio;

asio::awaitable<void> run_owed_welcome_poll(std::shared_ptr<core::AppState> state, std::string device_id,
                                            WelcomePollContext context) {
  auto& welcomes = state->welcomes();
  if (context.catch_up.inside_pass || context.poll_active || !welcomes.welcomes_owed.load()) co_return;
  auto turn = co_await welcomes.owed_poll_mutex.lock();
  // Whoever held the turn before may have paid the debt already.
  if (!welcomes.welcomes_owed.load()) co_return;
  // The poll is for the user its requests are signed as: the recorded session's, else the
  // last active account. An unlock records no session, so reading the session alone left
  // every owed poll undone after a restart and an ingest waiting for its welcome.
  auto user_call = core::active_user_for_signing(state);
  auto user_id = co_await std::move(user_call);
  if (!user_id) co_return;
  auto poll_call = poll_welcomes_with_rerun(state, std::move(*user_id), std::move(device_id), context);
  auto polled = co_await std::move(poll_call);
  if (!polled) core::diag_logf("[mls] owed welcome poll: {}", polled.error().display());
}

}  // namespace venlox::engine::mls
