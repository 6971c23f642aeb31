// Which rows of the binaries log's report attest a downloaded package, and the order of the
// refusals: a log that failed verification, a release it does not hold, no row for the bytes.
#include <gtest/gtest.h>

#include "brindle/audits.hpp"
#include "venlox/updater/verified_update.hpp"

namespace venlox::updater {
namespace {

const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A row that is accepted for the given digest as it stands, so a case that changes one thing shows
// the effect of that thing alone. The payload digest differs from the artifact digest on purpose,
// so that a match on the wrong field would show.
brindle::ReleaseArtifact row(std::string digest) {
  brindle::ReleaseArtifact artifact;
  artifact.platform = "linux";
  artifact.arch = "x86_64";
  artifact.bundle = "appimage";
  artifact.layer = brindle::Layer::Payload;
  artifact.artifact_name = "Venlox.AppImage";
  artifact.payload_sha256 = "ff";
  artifact.artifact_sha256 = std::move(digest);
  artifact.included = true;
  return artifact;
}

// Release found and chain valid, so only the rows decide the verdict unless a test changes these
// flags.
brindle::ReleaseReport report_with(std::vector<brindle::ReleaseArtifact> artifacts) {
  brindle::ReleaseReport report;
  report.release_tag = "v99.0.0";
  report.found = true;
  report.chain_valid = true;
  report.artifacts = std::move(artifacts);
  return report;
}

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char may hold.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(UpdaterAttestation, AcceptedRows) {
  // The digest appears shortened to its first six and last four digits, in the form
  // abbreviate_digest gives.
  const std::string not_listed = "the downloaded update (012345\u2026cdef) is not a file the transparency log lists for "
                                 "release v99.0.0 on linux, so it was not installed";
  struct Case {
    std::string name;
    std::function<void(brindle::ReleaseArtifact&)> change;
    // Empty when the row must attest the download; otherwise the exact text of the refusal.
    std::optional<std::string> refusal;
  };
  // The accepted rows show what may vary: payload or signed layer, letter case of the digest,
  // architecture. The refused ones show what may not: the layer being exe, the spelling of the
  // platform, the bundle kind, and the full length of the digest. The swap leaves "ff" as the
  // artifact digest, so a matching payload digest alone is not enough.
  const std::vector<Case> cases = {
      {"payload row", [](auto&) {}, std::nullopt},
      {"signed row", [](auto& a) { a.layer = brindle::Layer::Signed; }, std::nullopt},
      {"digest in upper case", [](auto& a) { a.artifact_sha256 = upper(kDigest); }, std::nullopt},
      {"another architecture", [](auto& a) { a.arch = "aarch64"; }, std::nullopt},
      {"exe row only", [](auto& a) { a.layer = brindle::Layer::Exe; }, not_listed},
      {"platform in another case", [](auto& a) { a.platform = "Linux"; }, not_listed},
      {"sbom bundle", [](auto& a) { a.bundle = "sbom"; }, not_listed},
      {"the digest only as payload", [](auto& a) { std::swap(a.payload_sha256, a.artifact_sha256); }, not_listed},
      {"a longer digest", [](auto& a) { a.artifact_sha256 += "00"; }, not_listed},
  };
  for (const auto& c : cases) {
    auto artifact = row(kDigest);
    c.change(artifact);
    EXPECT_EQ(attestation_failure(report_with({artifact}), kDigest), c.refusal) << c.name;
  }
}

// Several faults are present at once, so the message shows which check speaks first. The invalid
// report also has a row that is not included, yet the failed verification is what gets reported,
// quoting only the first violation.
TEST(UpdaterAttestation, RefusalOrder) {
  auto invalid = report_with({row(kDigest)});
  invalid.artifacts[0].included = false;
  invalid.chain_valid = false;
  invalid.violations = {"entry 3 has no verifying inclusion proof", "second"};
  EXPECT_EQ(attestation_failure(invalid, kDigest),
            "the transparency log failed verification, so the update was not installed: entry 3 has no verifying "
            "inclusion proof");
  // With no violation to quote, a general reason takes its place.
  invalid.violations.clear();
  EXPECT_EQ(attestation_failure(invalid, kDigest),
            "the transparency log failed verification, so the update was not installed: the published binaries tree "
            "failed verification");
  // The chain is still valid and there are no rows either, so this proves that the missing release
  // is named before the missing row.
  auto absent = report_with({});
  absent.found = false;
  EXPECT_EQ(attestation_failure(absent, kDigest),
            "release v99.0.0 is not in the binaries transparency log, so the update was not installed");
}

// However many leading v characters come in, exactly one goes out.
TEST(UpdaterAttestation, ReleaseTagIgnoresLeadingV) {
  EXPECT_EQ(release_tag_of("99.0.0"), "v99.0.0");
  EXPECT_EQ(release_tag_of("v99.0.0"), "v99.0.0");
  EXPECT_EQ(release_tag_of("vvv99.0.0"), "v99.0.0");
  EXPECT_EQ(abbreviate_digest(kDigest), "012345\u2026cdef");
}

}  // namespace
}  // namespace venlox::updater
