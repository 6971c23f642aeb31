/*
 * Decides whether a bot's host may run its App, and words the outcome as a report. A signed host
 * approval is first peeked at for the approver's ids, then verified with that device's key and
 * compared with the bot's record. The App approval is checked separately against the build in use,
 * which running_build derives from the loaded artifact and an offered manifest. Checks return the
 * refusal, so an empty result means they passed.
 */
#include "host_checks.hpp"

#include <nlohmann/json.hpp>

#include "venlox/api/codec.hpp"
#include "venlox/core/ds/bot_pairing_records.hpp"
#include "venlox/crypto/hash.hpp"

namespace venlox::bothost {

namespace {

using engine::bots::ApprovalCheckError;
using engine::bots::ApprovalRefusalKind;

}  // namespace

// Unwraps base64, a JSON wrapper, its base64 payload and the JSON inside, without checking the
// signature. The ids are mere claims that tell which key to look up; they count only once
// host_approval_refusal has passed with that key.
std::optional<ApproverIds> peek_host_approver(std::string_view signed_text) {
  const auto outer = api::base64_decode(signed_text);
  if (!outer) return std::nullopt;
  const auto wrapper = nlohmann::json::parse(outer->begin(), outer->end(), nullptr, false);
  if (!wrapper.is_object() || !wrapper.contains("payload") || !wrapper["payload"].is_string()) return std::nullopt;
  const auto payload = api::base64_decode(wrapper["payload"].get<std::string>());
  if (!payload) return std::nullopt;
  const auto object = nlohmann::json::parse(payload->begin(), payload->end(), nullptr, false);
  if (!object.is_object()) return std::nullopt;
  const auto text = [&](const char* key) -> std::optional<std::string> {
    if (!object.contains(key) || !object[key].is_string()) return std::nullopt;
    return object[key].get<std::string>();
  };
  auto user = text("approver_user_id");
  auto device = text("approver_device_id");
  if (!user || !device) return std::nullopt;
  return ApproverIds{.user_id = *user, .device_id = *device};
}

// The signature comes first, so every field compared below is read from verified text.
std::optional<std::string> host_approval_refusal(std::string_view signed_text, crypto::ByteView approver_mldsa_pub,
                                                 const BotRecord& record, std::int64_t now_secs) {
  auto approval = core::open_host_approval(signed_text, approver_mldsa_pub);
  if (!approval) return "the host approval does not verify under the approving device's key";
  if (approval->request_id != record.request_id) return "the host approval names another pairing request";
  // A record without a target bot is refused whatever the approval names.
  if (!record.target_bot || approval->bot_user_id != *record.target_bot) return "the host approval names another bot";
  if (approval->new_host_ephemeral_pub != record.ephemeral_pub) return "the host approval names another host key";
  if (approval->v != 1) return "the host approval is of an unknown version";
  // Allows the clocks to differ by 60 seconds: issued at 1000, it passes at 940 and is refused at
  // 939. The expiry has no such margin, and its own second is already too late.
  if (now_secs < approval->issued_at - 60) return "the host approval is issued in the future";
  if (now_secs >= approval->expires_at) return "the host approval has expired";
  return std::nullopt;
}

AppArtifact running_build(const AppArtifact& app, const BotRecord& record) {
  if (!record.offered_manifest) return app;
  AppArtifact build = app;
  build.manifest = *record.offered_manifest;
  // The hash must follow the new manifest, or build_refusal would compare the approval with the
  // hash of the build it replaced.
  const crypto::Bytes digest = crypto::hash(crypto::HashAlg::Sha256, crypto::as_bytes(build.manifest));
  build.app_hash = api::hex_encode(digest);
  return build;
}

std::optional<ApprovalCheckError> build_refusal(const engine::bots::VerifiedApp& verified, const AppArtifact& build,
                                                const BotRecord& record) {
  const auto common = engine::bots::manifest::approval_common_fields(verified.approval);
  // An equal number passes, so the same approval can be checked again: with 4 accepted, 4 goes on
  // and 3 is rolled back.
  if (common.seq < record.accepted_seq) {
    return ApprovalCheckError{
        .kind = ApprovalRefusalKind::rolled_back, .served_seq = common.seq, .accepted_seq = record.accepted_seq};
  }
  if (const auto* production = std::get_if<engine::bots::manifest::AppApproval>(&verified.approval.record)) {
    if (production->app_hash != build.app_hash) {
      return ApprovalCheckError{
          .kind = ApprovalRefusalKind::hash_mismatch, .detail = build.app_hash, .other = production->app_hash};
    }
    return std::nullopt;
  }
  // A development approval is tied to the developer's key and not to a hash, so a changed manifest
  // alone does not refuse it while the key stays the same. The record must also be marked as
  // development.
  const auto& development = std::get<engine::bots::manifest::DevApproval>(verified.approval.record);
  if (!record.development || development.developer_key != development_key_of(build)) {
    return ApprovalCheckError{.kind = ApprovalRefusalKind::developer_key_mismatch};
  }
  return std::nullopt;
}

HostReport refusal_report(const ApprovalCheckError& error) {
  return HostReport{.state = "refused",
                    .reason = std::string(engine::bots::approval_refusal_code(error)),
                    .detail = engine::bots::approval_check_error_text(error)};
}

HostReport running_report() { return HostReport{.state = "running", .reason = "", .detail = ""}; }

HostReport awaiting_approval_report() {
  // Built just to take the code and text from the same functions as a real refusal, so the wording
  // cannot drift apart.
  const ApprovalCheckError none{.kind = ApprovalRefusalKind::not_approved};
  return HostReport{.state = "awaiting_approval",
                    .reason = std::string(engine::bots::approval_refusal_code(none)),
                    .detail = engine::bots::approval_check_error_text(none)};
}

}  // namespace venlox::bothost
