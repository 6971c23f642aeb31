/*
 * Loads the device's signing key pair for the suite's signature scheme and bundles it with the
 * basic credential and public key that go with it.
 */
#include "venlox/engine/mls/device_signing.hpp"

#include <fmt/core.h>

#include "venlox/core/ds/device_signer.hpp"

namespace venlox::engine::mls {

core::CoreResult<DeviceSigningIdentity> device_signing_identity(core::db::Connection& db, core::SignerCache& signers,
                                                                std::string_view user_id, std::string_view device_id,
                                                                grovekit::Ciphersuite suite) {
  const grovekit::SignatureScheme scheme = grovekit::signature_scheme(suite);
  auto pair = core::load_device_signer(db, signers, user_id, device_id, scheme);
  if (!pair) return std::unexpected(std::move(pair.error()));
  // The credential's identity is the text "user:device", so user "u1" on device "d1" signs as
  // "u1:d1". Changing this form changes the identity that others see in the tree.
  const std::string identity = fmt::format("{}:{}", user_id, device_id);
  // Taken out before the pair is moved into the result below.
  grovekit::Bytes public_key = pair->public_key();
  return DeviceSigningIdentity{std::move(*pair), grovekit::Credential::basic(grovekit::Bytes(identity.begin(), identity.end())),
                               std::move(public_key), scheme};
}

}  // namespace venlox::engine::mls
