/*
 * Answers three transparency commands as coroutines. Each takes the shared application state from
 * the call, starts an engine check with the current log settings, awaits it and turns the outcome
 * into a JSON reply. The two account key audits can also end in a failure reply, while the build
 * check has no error branch, so whatever it finds travels inside its JSON.
 */
#include "venlox/commands/transparency_commands.hpp"

#include <cstdlib>

#include "venlox/core/state.hpp"
#include "venlox/engine/transparency/account_key_audit.hpp"
#include "venlox/engine/transparency/build_check.hpp"

namespace venlox::commands::transparency {

namespace asio = boost::asio;
namespace checks = engine::transparency;

asio::awaitable<Reply> verify_own_build(args::verify_own_build context) {
  auto state = context.managed<core::AppState>();
  std::optional<std::string> appimage;
  // getenv gives null for an unset variable, which leaves the optional empty; a variable set to
  // nothing still yields a filled optional holding an empty string.
  if (const char* bundle = std::getenv("APPIMAGE")) appimage = bundle;
  auto check_call = checks::verify_own_build(state, checks::current_log_settings(), checks::running_build_identity(),
                                             checks::build_file_to_hash(appimage));
  auto verification = co_await std::move(check_call);
  co_return checks::to_json(verification);
}

asio::awaitable<Reply> audit_peer_account_key(args::audit_peer_account_key context) {
  auto state = context.managed<core::AppState>();
  auto audit_call = checks::peer_account_key_audit(state, checks::current_log_settings(), context.peerUserId());
  auto audit = co_await std::move(audit_call);
  if (!audit) co_return failure(audit.error());
  co_return checks::to_json(*audit);
}

asio::awaitable<Reply> self_audit_account_key(args::self_audit_account_key context) {
  auto state = context.managed<core::AppState>();
  auto audit_call = checks::self_account_key_audit(state, checks::current_log_settings(), context.myUserId());
  auto audit = co_await std::move(audit_call);
  if (!audit) co_return failure(audit.error());
  co_return checks::to_json(*audit);
}

}  // namespace venlox::commands::transparency
