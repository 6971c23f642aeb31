#pragma once
// Is the program running now one of the builds the log publishes for its own release? The
// release check verifies the binaries tree for one release tag (the verified update uses it
// for an update's tag too); the build verdict compares the running build's fingerprint with
// the artifacts of that release.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "brindle/audits.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/transparency/key_set.hpp"
#include "venlox/engine/transparency/verdicts.hpp"

namespace venlox::engine::transparency {

// AppImage: the bundle APPIMAGE names was hashed (compared with payload records);
// executable: the running program file (compared with exe records).
enum class FingerprintKind : std::uint8_t { AppImage, Executable };

struct BuildFile {
  std::filesystem::path path;
  FingerprintKind kind = FingerprintKind::Executable;
};
struct BuildFingerprint {
  FingerprintKind kind = FingerprintKind::Executable;
  std::string sha256_hex;  // lower case
};

struct BuildIdentity {
  std::string version;
  std::optional<std::string> commit;
  std::string release_tag;  // "v" + version
};
BuildIdentity running_build_identity();

// The file to fingerprint: `appimage` (APPIMAGE's value) when set, else the running
// executable ("could not locate the running executable: …").
std::expected<BuildFile, std::string> build_file_to_hash(const std::optional<std::string>& appimage);

struct ReleaseCheckFailure {
  BuildStatus status = BuildStatus::Unavailable;
  AuditReason reason;
  std::string detail;
};

struct BuildVerdict {
  BuildStatus status = BuildStatus::Unavailable;
  std::optional<AuditReason> reason;
  std::string detail;
  friend bool operator==(const BuildVerdict&, const BuildVerdict&) = default;
};

// Blocking: the binaries tree downloaded and checked for one release with one agent.
std::expected<brindle::ReleaseReport, brindle::VerifierError> verify_release_binaries(
    const std::string& base_url, const std::string& release_tag, const std::optional<std::string>& proxy_url,
    const KeySetOutcome& key_set, const std::vector<std::string>& pinned);

// The key set, the served key judged before anything else is downloaded, then the tree.
boost::asio::awaitable<std::expected<brindle::ReleaseReport, ReleaseCheckFailure>> release_check(
    std::shared_ptr<core::AppState> state, LogSettings settings, std::string release_tag,
    std::shared_ptr<const std::string> route);

BuildVerdict build_verdict(const brindle::ReleaseReport& report, const BuildFingerprint& fingerprint);

struct BuildVerification {
  BuildStatus status = BuildStatus::Unavailable;
  std::optional<AuditReason> reason;
  std::string detail;
  std::string version;
  std::optional<std::string> commit;
  std::string my_payload_sha256;  // empty when hashing failed
  std::optional<brindle::ReleaseReport> report;
};

// Fingerprints the file on the blocking pool (nothing is fetched when that fails), then the
// release check and the verdict. Every outcome is a record.
boost::asio::awaitable<BuildVerification> verify_own_build(std::shared_ptr<core::AppState> state, LogSettings settings,
                                                           BuildIdentity identity,
                                                           std::expected<BuildFile, std::string> file);

nlohmann::ordered_json to_json(const brindle::ReleaseReport& report);
nlohmann::ordered_json to_json(const BuildVerification& verification);

}  // namespace venlox::engine::transparency
