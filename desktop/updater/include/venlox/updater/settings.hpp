#pragma once
// The updater's configuration as the build fixes it: the two release-document addresses on
// the content host ("{{bundle_type}}" filled per installation), the minisign public key whose
// secret half signs the published packages, and that a signature must name the version it was
// made for. A build with the test switches points all three at the test deployment named by
// its profile ("content_origin", "updater_pubkey") and trusts that deployment's certificate
// ("content_ca"); every other build trusts only the public web roots.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/core/net/server_trust.hpp"

namespace venlox::updater {

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string public_key;  // base64 of a minisign public-key file
  bool require_signed_version = true;
  std::optional<std::filesystem::path> trusted_certificate;  // the test deployment's, in test builds only
};

// The endpoints for `origin` ("https://host[:port]").
std::vector<std::string> release_endpoints(std::string_view origin);
UpdaterSettings built_in_updater_settings();

// "{{bundle_type}}" replaced by the bundle type.
std::string endpoint_for(std::string_view endpoint, std::string_view bundle_type);

// The certificate check of the updater's requests; a test certificate that cannot be read is
// an error.
std::expected<std::shared_ptr<const core::net::ServerVerifier>, std::string> updater_verifier(
    const UpdaterSettings& settings);

}  // namespace venlox::updater
