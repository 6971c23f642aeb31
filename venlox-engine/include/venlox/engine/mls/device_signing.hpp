#pragma once
// The device's signing identity for a cipher suite: its stable key pair of the suite's
// signature scheme and the basic credential "<user id>:<device id>" bound to that key.
#include <string_view>

#include "grovekit/ciphersuite.hpp"
#include "grovekit/signature.hpp"
#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/ds_state.hpp"
#include "venlox/core/error.hpp"

namespace venlox::engine::mls {

struct DeviceSigningIdentity {
  grovekit::SignatureKeyPair signer;
  grovekit::Credential credential;
  grovekit::Bytes signature_key;
  grovekit::SignatureScheme scheme;
};

// Creates the pair when the device has none for the scheme yet (see load_device_signer).
core::CoreResult<DeviceSigningIdentity> device_signing_identity(core::db::Connection& db, core::SignerCache& signers,
                                                                std::string_view user_id, std::string_view device_id,
                                                                grovekit::Ciphersuite suite);

}  // namespace venlox::engine::mls
