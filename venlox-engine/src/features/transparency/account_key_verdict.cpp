#include "venlox/engine/transparency/account_key_verdict.hpp"

#include "venlox/engine/transparency/account_key_audit.hpp"

namespace venlox::engine::transparency {

boost::asio::awaitable<core::CoreResult<AccountKeyAuditReport>> audit_account_key(
    std::shared_ptr<core::AppState> state, std::string user_id) {
  auto audit_call = peer_account_key_audit(std::move(state), current_log_settings(), user_id);
  auto audit = co_await std::move(audit_call);
  if (!audit) co_return std::unexpected(std::move(audit.error()));
  AccountKeyAuditReport report{.user_id = std::move(user_id), .verdict = 3, .detail = audit->detail};
  switch (audit->status) {
    case AuditStatus::Ok: report.verdict = 0; break;
    case AuditStatus::Pending: report.verdict = 1; break;
    case AuditStatus::Alarm: report.verdict = 2; break;
    case AuditStatus::Unavailable:
      // Only a build without a pinned log key answers "cannot be evaluated"; any other
      // unavailable answer is an audit that did not get to run.
      if (!audit->reason || audit->reason->kind != ReasonKind::LogKeyUnpinned) {
        co_return std::unexpected(core::CoreError::message(audit->detail));
      }
      break;
  }
  co_return report;
}

}  // namespace venlox::engine::transparency
