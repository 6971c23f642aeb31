/*
 * Builds the hook that, on a roster read, checks the other members' account keys against the
 * stored pins and pins first sightings.
 */
#include "venlox/engine/safety/contact_keys_hook.hpp"

#include "venlox/core/diag.hpp"
#include "venlox/engine/safety/contact_pins.hpp"

namespace venlox::engine::safety {

namespace {

boost::asio::awaitable<void> follow(std::shared_ptr<core::AppState> state, const mls::GroupChange& change) {
  auto checking = batch_check_and_pin_account_keys(std::move(state), change.other_members);
  // A failure stops here as a log line; the hook's runner gets no error.
  if (auto checked = co_await std::move(checking); !checked) {
    core::diag_logf("[reconcile] batch_check_and_pin_account_keys failed: {}", checked.error().display());
  }
}

}  // namespace

mls::GroupChangeHook contact_keys_hook() {
  return mls::GroupChangeHook{.name = "contact keys", .kinds = {mls::GroupChangeKind::roster_read}, .action = follow};
}

}  // namespace venlox::engine::safety
