#include "venlox/updater/settings.hpp"

#include <openssl/x509_vfy.h>

#include <fmt/format.h>

#include "venlox/engine/test_profile.hpp"

#ifndef VENLOX_CONTENT_HOST
#define VENLOX_CONTENT_HOST ""
#endif
#ifndef VENLOX_UPDATER_PUBKEY
#define VENLOX_UPDATER_PUBKEY ""
#endif
#ifndef VENLOX_CONTENT_CA
#define VENLOX_CONTENT_CA ""
#endif

namespace venlox::updater {

std::vector<std::string> release_endpoints(std::string_view origin) {
  return {fmt::format("{}/releases/update-{{{{bundle_type}}}}.json", origin), fmt::format("{}/releases/update.json", origin)};
}

UpdaterSettings built_in_updater_settings() {
  UpdaterSettings settings;
  // A build without a content host (the run command's, whose server is the local testbed) asks
  // nobody: its check answers that no release-document address is configured.
  const std::string host = VENLOX_CONTENT_HOST;
  auto origin = engine::test_profile_value("content_origin");
  if (!origin && !host.empty()) origin = fmt::format("https://{}", host);
  if (origin) settings.endpoints = release_endpoints(*origin);
  settings.public_key = engine::test_profile_value("updater_pubkey").value_or(VENLOX_UPDATER_PUBKEY);
  // A deployment whose content host has a certificate of its own (the run command's testbed)
  // names the file that holds it; the public roots answer otherwise.
  const std::string pinned_certificate = VENLOX_CONTENT_CA;
  if (!pinned_certificate.empty()) settings.trusted_certificate = pinned_certificate;
  if (auto certificate = engine::test_profile_value("content_ca")) settings.trusted_certificate = *certificate;
  return settings;
}

std::string endpoint_for(std::string_view endpoint, std::string_view bundle_type) {
  constexpr std::string_view kSlot = "{{bundle_type}}";
  std::string out(endpoint);
  for (auto at = out.find(kSlot); at != std::string::npos; at = out.find(kSlot, at + bundle_type.size()))
    out.replace(at, kSlot.size(), bundle_type);
  return out;
}

std::expected<std::shared_ptr<const core::net::ServerVerifier>, std::string> updater_verifier(
    const UpdaterSettings& settings) {
  if (!settings.trusted_certificate) return core::net::builtin_roots_verifier();
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  if (!store || X509_STORE_load_file(store.get(), settings.trusted_certificate->c_str()) != 1)
    return std::unexpected(fmt::format("the test certificate {} cannot be read", settings.trusted_certificate->string()));
  auto verifier = std::make_shared<core::net::ServerVerifier>();
  verifier->os = std::move(store);
  return verifier;
}

}  // namespace venlox::updater
