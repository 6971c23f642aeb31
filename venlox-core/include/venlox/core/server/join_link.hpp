#pragma once
// Join links: what an administrator of a self-hosted deployment hands out. One link names
// the server, the identity key it must hold (as a digest), optionally the TLS certificate
// to accept (as a pin) and optionally an invite pass for sign-up.
//   venlox://join/<host[:port]>[/]#<payload>   or   https://<host>/join[/]#<payload>
// The payload (base64url, no padding): version 1, flags (bit 0: pin follows, bit 1: pass
// ends the payload), 32-byte identity digest, [32-byte pin], [16 to 64-byte pass].
#include <optional>
#include <string>
#include <string_view>

#include "venlox/api/wire_values.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/net/server_trust.hpp"
#include "venlox/core/server/active_server.hpp"

namespace venlox::core {

struct JoinLink {
  std::string origin;  // normalised server origin
  IdentityDigest identity_digest{};
  std::optional<net::CertificatePin> cert_pin;
  std::optional<api::SignupPass> invite_pass;
};

// Every refusal is the coded error join_link_invalid.
CoreResult<JoinLink> parse_join_link_text(std::string_view text);

}  // namespace venlox::core
