#include "venlox/commands/keystore_commands.hpp"

#include "venlox/core/keystore/backend_marker.hpp"
#include "venlox/core/keystore/fallback_notice.hpp"
#include "venlox/core/state.hpp"

namespace venlox::commands::key_store {

namespace asio = boost::asio;

// {"store": "keyring" | "file", "fallback": null | {"refusal": the keychain's words}}. The
// store is the keystore's own choice, so the page names the one the keys are read from.
asio::awaitable<Reply> get_keystore_backend(args::get_keystore_backend context) {
  auto state = context.managed<core::AppState>();
  auto backend_call = state->keystore().backend();
  auto backend = co_await std::move(backend_call);
  if (!backend) co_return failure(backend.error());
  auto notice = core::keystore::read_fallback_notice(state->keystore().paths().server_data_dir());
  if (!notice) co_return failure(notice.error());
  ordered_json answer = ordered_json::object();
  answer["store"] = core::keystore::backend_marker_word(*backend);
  answer["fallback"] = *notice ? ordered_json({{"refusal", **notice}}) : ordered_json(nullptr);
  co_return answer;
}

asio::awaitable<Reply> dismiss_keystore_fallback(args::dismiss_keystore_fallback context) {
  auto state = context.managed<core::AppState>();
  co_return command_result_to_invoke(core::keystore::clear_fallback_notice(state->keystore().paths().server_data_dir()));
}

}  // namespace venlox::commands::key_store
