/*
 * Decides whether the running build is one the public binaries log vouches for. verify_own_build
 * hashes the build's file, release_check then judges the log's key and verifies the release's
 * records, and build_verdict compares the hash with the resulting report. Hashing and the tree
 * download run on the blocking pool while the coroutines wait. A check that could not reach an
 * answer ends as Unavailable, one that contradicts the pins or the log ends as Mismatch, and each
 * early return carries the detail text of the step that stopped it.
 */
#include "venlox/engine/transparency/build_check.hpp"

#include <fmt/format.h>

#include "brindle/fetch.hpp"
#include "brindle/records.hpp"
#include "brindle/signatures.hpp"
#include "brindle/trust.hpp"
#include "venlox/api/wire_record_partial.hpp"
#include "venlox/core/program_digest.hpp"
#include "venlox/core/program_file.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/version.hpp"
#include "venlox/text/ascii_case.hpp"
#include "tree_download.hpp"

namespace venlox::engine::transparency {

namespace {

namespace asio = boost::asio;

// Shared by the steps of release_check that got no usable answer: the key set, the key document
// and the verifier run. They all carry the same reason kind, so only the detail tells them apart.
ReleaseCheckFailure unreachable(std::string detail) {
  return ReleaseCheckFailure{.status = BuildStatus::Unavailable, .reason = reason(ReasonKind::LogUnreachable),
                             .detail = std::move(detail)};
}

}  // namespace

// The tag is derived from the version, so version 1.4.0 is looked up in the log as v1.4.0. The
// commit stays absent when the build was made without one.
BuildIdentity running_build_identity() {
  const std::string version(core::core_version());
  return BuildIdentity{.version = version, .commit = built_source_commit(), .release_tag = fmt::format("v{}", version)};
}

// A given AppImage path wins over the running executable. Path and kind must come from the same
// branch, because the kind later decides which layer of the release the hash is compared with.
std::expected<BuildFile, std::string> build_file_to_hash(const std::optional<std::string>& appimage) {
  if (appimage) return BuildFile{.path = *appimage, .kind = FingerprintKind::AppImage};
  auto self = core::locate_running_executable();
  if (!self) return std::unexpected(fmt::format("could not locate the running executable: {}", self.error().message()));
  return BuildFile{.path = std::move(*self), .kind = FingerprintKind::Executable};
}

// Blocks on the network for its whole length, so release_check hands it to the blocking pool
// instead of calling it from the coroutine.
std::expected<brindle::ReleaseReport, brindle::VerifierError> verify_release_binaries(
    const std::string& base_url, const std::string& release_tag, const std::optional<std::string>& proxy_url,
    const KeySetOutcome& key_set, const std::vector<std::string>& pinned) {
  // One clock reading serves both the download and the verification, so keys and records are
  // judged at the same instant.
  const std::uint64_t now = brindle::unix_time_ms();
  // Returns the log indexes of the records for this tag. download_tree fetches one inclusion proof
  // for each, so the other entries are downloaded without a proof.
  auto pick = [&release_tag](const std::vector<brindle::Entry>& entries) {
    std::vector<std::uint64_t> out;
    for (const auto& [index, record] : brindle::release_records(entries, release_tag)) out.push_back(index);
    return out;
  };
  auto bundle = download_tree(base_url, brindle::kBinariesTree, brindle::kBinariesTenant, proxy_url, key_set, pinned,
                              pick, now);
  if (!bundle) return std::unexpected(bundle.error());
  auto report = brindle::verify_release(*bundle, release_tag, now);
  // Has to follow verify_release, which produces the two fields passed here. When called through
  // release_check the reason is absent, since a set reason ends that check earlier.
  brindle::note_unattributed_key_set(key_set.reason, report.chain_valid, report.violations);
  return report;
}

// The steps go from cheap to costly: key set, key document, trust decision, and only then the
// whole tree. Parameters are taken by value because the coroutine suspends, and a reference to a
// caller's object might not outlive the wait.
asio::awaitable<std::expected<brindle::ReleaseReport, ReleaseCheckFailure>> release_check(
    std::shared_ptr<core::AppState> state, LogSettings settings, std::string release_tag,
    std::shared_ptr<const std::string> route) {
  auto key_set_call = resolve_key_set(state, settings, route, std::string(brindle::kBinariesLabel));
  auto key_set = co_await std::move(key_set_call);
  if (!key_set) co_return std::unexpected(unreachable(std::move(key_set.error())));

  const std::string tree = brindle::tree_base(brindle::log_base(settings.base_url), brindle::kBinariesTree);
  auto doc_call = fetch_served_key_doc(state, route, brindle::public_key_url(tree));
  auto doc = co_await std::move(doc_call);
  if (!doc) {
    // Unreadable means a document arrived but did not parse. The Transport and Status kinds are
    // both worded as a failed fetch.
    const bool unreadable = doc.error().kind == ServedKeyFailure::Kind::Unreadable;
    const std::string_view what = unreadable ? "could not parse" : "could not fetch";
    co_return std::unexpected(unreachable(fmt::format("{} the binaries log's public key: {}", what, doc.error().text)));
  }
  // The comparison ignores case anyway. Lowering matters for the message, where the pinned key was
  // lowered by settings_from too, so both keys read alike.
  std::string served = text::ascii_lower(doc->public_key);
  // Judged before the tree is downloaded: an untrusted key stops the check here.
  switch (served_key_trust(served, settings.trust_table, key_set->keys, brindle::unix_time_ms())) {
    // There was no key to compare with, neither from the key set nor from an unexpired table row,
    // so this is a missing answer and not a mismatch.
    case KeyTrust::Unpinned:
      co_return std::unexpected(ReleaseCheckFailure{.status = BuildStatus::Unavailable,
                                                    .reason = reason(ReasonKind::LogKeyUnpinned),
                                                    .detail = std::string(kUnpinnedDetail)});
    case KeyTrust::Untrusted:
      co_return std::unexpected(ReleaseCheckFailure{.status = BuildStatus::Mismatch,
                                                    .reason = reason(ReasonKind::LogKeyUntrusted),
                                                    .detail = untrusted_key_text(served, settings.trust_table)});
    case KeyTrust::Trusted: break;
  }
  // Reached only with a trusted key. An outcome with a reason carries no keys, so that trust came
  // from the build's own table, yet an unattributed key set still ends the check as a mismatch. An
  // Unpinned or Untrusted key is reported ahead of this reason.
  if (key_set->reason) {
    co_return std::unexpected(ReleaseCheckFailure{.status = BuildStatus::Mismatch,
                                                  .reason = reason(ReasonKind::LogKeySetUnattributed),
                                                  .detail = unattributed_detail(*key_set->reason)});
  }

  // Everything is captured by value, as the closure runs on another thread. The pinned list may
  // also hold extra keys from the environment, but the served key has already had to pass the
  // table or the key set above.
  auto verify = [base = settings.base_url, release_tag, proxy = log_proxy_url(route), outcome = *key_set,
                 pinned = pinned_keys_of(settings)] {
    return verify_release_binaries(base, release_tag, proxy, outcome, pinned);
  };
  // The exception is carried out of the handler as a pointer and turned into a result below. The
  // error placed in report is a placeholder that a finished await overwrites.
  std::exception_ptr failure;
  std::expected<brindle::ReleaseReport, brindle::VerifierError> report = std::unexpected(brindle::VerifierError{});
  try {
    auto verify_call = core::on_blocking_pool(state->runtime().blocking_pool(), std::move(verify));
    report = co_await std::move(verify_call);
  } catch (...) {
    failure = std::current_exception();
  }
  // Tested before report, which still holds the placeholder error if the task threw.
  if (failure) co_return std::unexpected(unreachable("release verifier task failed: " + task_failure_text(failure)));
  if (!report) co_return std::unexpected(unreachable("verifying the binaries log failed: " + report.error().text()));
  co_return std::move(*report);
}

// The order of the tests is the rule here: a tree that fails verification is rejected before its
// contents are asked about, then comes whether the release is there, and last whether the
// fingerprint matches.
BuildVerdict build_verdict(const brindle::ReleaseReport& report, const BuildFingerprint& fingerprint) {
  const std::string& tag = report.release_tag;
  if (!report.chain_valid) {
    // Only the first violation reaches the user; the fixed sentence stands in when the list is
    // empty.
    return BuildVerdict{.status = BuildStatus::Mismatch,
                        .reason = reason(ReasonKind::ReleaseLogInvalid),
                        .detail = report.violations.empty() ? std::string("the published binaries tree failed verification")
                                                            : report.violations.front()};
  }
  // Absence from a valid tree is Pending without a reason, because a fresh release may simply not
  // have been logged yet.
  if (!report.found) {
    return BuildVerdict{
        .status = BuildStatus::Pending,
        .reason = std::nullopt,
        .detail = fmt::format(
            "release {} is not published in the binaries transparency log yet \u2014 the log republishes after each release",
            tag)};
  }
  // Layer and digest field switch together: an AppImage is compared by the payload digest of
  // Payload records, an executable by the artifact digest of Exe records. Mixing them would
  // compare hashes of different things.
  const bool bundle = fingerprint.kind == FingerprintKind::AppImage;
  const brindle::Layer layer = bundle ? brindle::Layer::Payload : brindle::Layer::Exe;
  // Tells two kinds of miss apart. For an executable, a release with two Payload records and no
  // Exe record leaves this false and ends as Unavailable, while one Exe record with another digest
  // sets it and ends as Mismatch.
  bool any_of_layer = false;
  for (const auto& artifact : report.artifacts) {
    if (artifact.layer != layer) continue;
    any_of_layer = true;
    const std::string& digest = bundle ? artifact.payload_sha256 : artifact.artifact_sha256;
    // One matching record is enough, so a release may list several artifacts of the same layer.
    if (same_hex(digest, fingerprint.sha256_hex)) {
      return BuildVerdict{
          .status = BuildStatus::Verified,
          .reason = std::nullopt,
          .detail = fmt::format("this build's payload fingerprint is published in the public binaries transparency log for {}",
                                tag)};
    }
  }
  if (!any_of_layer) {
    return BuildVerdict{
        .status = BuildStatus::Unavailable,
        .reason = release_reason(ReasonKind::BuildNoFingerprint, tag),
        .detail = fmt::format("{} is published and its tree verifies, but it carries no fingerprint this install can "
                              "compare itself against (releases before in-app verification shipped logged only the "
                              "installer payload, which an installed app has no preimage for). Verify this build "
                              "independently instead.",
                              tag)};
  }
  return BuildVerdict{.status = BuildStatus::Mismatch,
                      .reason = release_reason(ReasonKind::BuildNotAttested, tag),
                      .detail = fmt::format("this build's payload fingerprint is NOT in the published binaries log for {} "
                                            "\u2014 the running binary is not one Venlox publicly attested",
                                            tag)};
}

// The file comes in as an expected value, so a failure to locate the build is reported through the
// same result as later failures.
asio::awaitable<BuildVerification> verify_own_build(std::shared_ptr<core::AppState> state, LogSettings settings,
                                                    BuildIdentity identity, std::expected<BuildFile, std::string> file) {
  // Starts out as an unreadable build. The early returns before the log is contacted keep that
  // status and reason and fill in only the detail.
  BuildVerification out{.status = BuildStatus::Unavailable,
                        .reason = reason(ReasonKind::BuildUnreadable),
                        .detail = {},
                        .version = identity.version,
                        .commit = identity.commit,
                        .my_payload_sha256 = {},
                        .report = std::nullopt};
  if (!file) {
    out.detail = std::move(file.error());
    co_return out;
  }
  // Streamed in 8 KiB blocks off the task threads; in an optional, as a pool's answer must
  // start from an empty state.
  auto hash = [path = file->path] { return std::optional(core::file_sha256_hex(path)); };
  std::exception_ptr failure;
  // The outer optional tells whether the pool answered at all, the inner expected whether the file
  // could be hashed.
  std::optional<std::expected<std::string, std::string>> digest;
  try {
    auto hash_call = core::on_blocking_pool(state->runtime().blocking_pool(), std::move(hash));
    digest = co_await std::move(hash_call);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    out.detail = "hashing this build failed: " + task_failure_text(failure);
    co_return out;
  }
  // Dereferencing is valid only after the failure test above, since a throwing task leaves the
  // optional empty.
  if (!*digest) {
    out.detail = std::move(digest->error());
    co_return out;
  }
  const BuildFingerprint fingerprint{.kind = file->kind, .sha256_hex = std::move(**digest)};
  // Set before the log is contacted, so the user still gets the hash for a manual comparison when
  // the log check fails.
  out.my_payload_sha256 = fingerprint.sha256_hex;

  auto check_call = release_check(state, settings, identity.release_tag, core::overlay_route_address(*state));
  auto report = co_await std::move(check_call);
  if (!report) {
    out.status = report.error().status;
    out.reason = report.error().reason;
    out.detail = std::move(report.error().detail);
    co_return out;
  }
  auto verdict = build_verdict(*report, fingerprint);
  out.status = verdict.status;
  out.reason = std::move(verdict.reason);
  out.detail = std::move(verdict.detail);
  // Moved only after build_verdict has read it. On the earlier returns the report stays absent.
  out.report = std::move(*report);
  co_return out;
}

namespace {

// Pairs each member with its name in the written object. Readers of the JSON depend on these
// strings, so renaming a member must not change them.
constexpr api::WireField<BuildVerification> kBuildVerificationFields[] = {
    api::field<&BuildVerification::status>("status"),
    api::field<&BuildVerification::detail>("detail"),
    api::field_left_out_when_default<&BuildVerification::reason>("reason"),
    api::field<&BuildVerification::version>("version"),
    api::field<&BuildVerification::commit>("commit"),
    api::field<&BuildVerification::my_payload_sha256>("my_payload_sha256"),
    api::field<&BuildVerification::report>("report")};
constexpr api::WireRecord<BuildVerification> kBuildVerification{"struct BuildVerification", kBuildVerificationFields,
                                                                api::WireForms::object};

}  // namespace

// The type_identity argument carries only a type, so the overload can be chosen without having a
// BuildVerification at hand.
const api::WireRecord<BuildVerification>& wire_record(std::type_identity<BuildVerification>) {
  return kBuildVerification;
}

nlohmann::ordered_json to_json(const brindle::ReleaseReport& report) { return api::to_wire_json(report); }

// Written as an object: of the two writers, that one is the one that leaves an absent reason out.
nlohmann::ordered_json to_json(const BuildVerification& verification) { return api::to_wire_json(verification); }

}  // namespace venlox::engine::transparency
