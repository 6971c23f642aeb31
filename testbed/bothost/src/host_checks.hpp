#pragma once
// What a bot host checks before it acts, as pure functions: an admin's host approval (its
// signature under the approving device's key, that it names this request, bot and key, and
// that it has not ended by the host's own clock), and the App approval it runs under (that
// it is not older than one already accepted and that it covers this very build). Refusals
// use the same codes and texts the admins' clients show for a host's report.
#include <cstdint>
#include <optional>
#include <string>

#include "host_world.hpp"
#include "pairing_request.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/engine/bots/approval_checks.hpp"

namespace venlox::bothost {

// The approving admin's user and device as the approval's payload names them, read without
// checking anything: only to know whose key the signature is then checked under.
struct ApproverIds {
  std::string user_id;
  std::string device_id;
};
std::optional<ApproverIds> peek_host_approver(std::string_view signed_text);

// Why the signed host approval is not one for this pairing now; none when it is.
std::optional<std::string> host_approval_refusal(std::string_view signed_text, crypto::ByteView approver_mldsa_pub,
                                                 const BotRecord& record, std::int64_t now_secs);

// The App this host runs for a bot: the testdata App, or the build an operator offered in
// its place (the same developer key, another manifest).
AppArtifact running_build(const AppArtifact& app, const BotRecord& record);

// The refusal of a verified approval for the build this host runs; none when it may run.
std::optional<engine::bots::ApprovalCheckError> build_refusal(const engine::bots::VerifiedApp& verified,
                                                              const AppArtifact& build, const BotRecord& record);

// The report of a refusal: state "refused", its code and its text.
HostReport refusal_report(const engine::bots::ApprovalCheckError& error);
HostReport running_report();
HostReport awaiting_approval_report();

}  // namespace venlox::bothost
