/*
 * Wires the engine's features into the MLS layer's group change handling.
 * install_group_change_hooks builds one table, made of the feature hooks and of services the MLS
 * code can call back into, and installs it on the state's hook holder. One service, the fetch
 * before a merge, goes through a small adapter to get the signature the table expects.
 */
#include "venlox/engine/group_change_hooks.hpp"

#include "venlox/engine/account/account_identity.hpp"
#include "venlox/engine/before_merge.hpp"
#include "venlox/engine/file_keys/file_keys_hook.hpp"
#include "venlox/engine/ingest_run.hpp"
#include "venlox/engine/mls/group_changes.hpp"
#include "venlox/engine/pinned_messages/pin_key_hook.hpp"
#include "venlox/engine/realtime/roster_notice_hook.hpp"
#include "venlox/engine/safety/contact_keys_hook.hpp"
#include "venlox/engine/voice/voice_keys_hook.hpp"

namespace venlox::engine {

namespace {

namespace asio = boost::asio;

// Passes a failed fetch on with its error, and on success converts the fetched pointer to the
// shared type the service slot takes.
asio::awaitable<core::CoreResult<std::shared_ptr<mls::MergeEnvelopes>>> merge_envelopes(
    std::shared_ptr<core::AppState> state, std::string mls_key) {
  auto fetching = fetch_before_merge(std::move(state), std::move(mls_key));
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  co_return std::shared_ptr<mls::MergeEnvelopes>(std::move(*fetched));
}

// The ingest service is the guarded one, so an ingest started from here takes the same
// per-conversation turn as one started by a command.
mls::GroupServices engine_services() {
  return mls::GroupServices{.fetch_merge_envelopes = merge_envelopes,
                            .ingest_conversation = ingest_conversation_guarded,
                            .own_account_key = load_account_id_pub};
}

}  // namespace

mls::GroupChangeTable engine_group_change_table() {
  return mls::GroupChangeTable{.hooks = {voice::voice_keys_hook(), pinned_messages::pin_key_hook(),
                                         file_keys::file_keys_hook(), safety::contact_keys_hook(),
                                         realtime::roster_notice_hook()},
                               .services = engine_services()};
}

void install_group_change_hooks(core::AppState& state) {
  (void)mls::group_change_hooks(state)->install(engine_group_change_table());
}

}  // namespace venlox::engine
