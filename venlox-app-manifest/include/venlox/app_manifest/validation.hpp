#pragma once
// The one gate every manifest passes (its rules in a fixed order, the first failure decides),
// and the test that an admin's grants ask for nothing the manifest does not.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "venlox/app_manifest/manifest.hpp"

namespace venlox::app_manifest {

inline constexpr std::string_view kManifestFileName = "venlox-app.json";

struct ManifestError {
  enum class Kind : std::uint8_t { parse, name, version, channel, egress, command, widening, schedule };
  Kind kind = Kind::parse;
  // The reader's message (parse), the name, the channel entry or the host (egress), or the
  // composed text of a command, schedule or widening failure; empty for version.
  std::string detail;
  std::string reason;  // egress only: why the host is refused
  friend bool operator==(const ManifestError&, const ManifestError&) = default;

  // The English text callers show ("`version` must not be empty").
  std::string text() const;
};

// A value as manifest errors write it quoted: in double quotes, with \" \\ \t \r \n \0
// escaped and \u{..} for other non-printable characters.
std::string written_quoted(std::string_view value);

// Reads the document and applies every rule; the manifest exactly as read, or the first
// failure.
std::expected<Manifest, ManifestError> parse_manifest(std::string_view document);

// Ok, or a widening error listing every excess of the grants over the manifest, in the order
// channels, history, events, actions, egress. The manifest is taken as already validated.
std::expected<void, ManifestError> check_grants_within_manifest(const AdminGrants& grants, const Manifest& manifest);

}  // namespace venlox::app_manifest
