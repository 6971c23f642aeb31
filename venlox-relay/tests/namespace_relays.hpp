/*
 * Builds the whole setup in one constructor: it applies a signed revocation list, starts the
 * servers on shared directory and revocation handles, and only then signs and applies the
 * directory, because the ports it lists are known only once the servers have started. The hops
 * gathered on the way feed both that directory and path(), so dialled addresses and certificates
 * match the listed ones. The servers are held as plain pointers to what the world started, so the
 * world must outlive their use.
 */
#pragma once
// Three relay servers at 198.18.0.1-3, as the relay namespace provides them: listed with
// their certificates in one signed directory, holding a current (empty) revocation list,
// extends switched on, and an exit (the third) that admits only 127.0.0.1 on one port.
#include <string>
#include <vector>

#include "relay_harness.hpp"
#include "venlox/relay/next_hop_directory.hpp"
#include "venlox/relay/path.hpp"
#include "venlox/relay/revocation.hpp"

namespace venlox::relay::testing {

inline std::string operator_envelope(const api::ordered_json& payload) {
  return operator_signer().envelope(DocumentSigner::text_of(payload));
}

struct NamespaceRelays {
  NamespaceRelays(RelayWorld& world, std::uint16_t exit_port, RateLimits rates = {}) {
    const auto now = static_cast<std::int64_t>(unix_seconds());
    api::ordered_json revoked = api::ordered_json::object();
    revoked["version"] = 1;
    revoked["type"] = "venlox-relay-revocations";
    revoked["seq"] = 1;
    revoked["issued_at"] = now - 10;
    revoked["expires_at"] = now + 3600;
    revoked["revoked"] = api::ordered_json::array();
    if (auto applied = apply_signed(*revocations, operator_envelope(revoked), now, 0); !applied) {
      // ASSERT macros cannot be used in a constructor, so a refused list is recorded as a failure
      // and the setup carries on.
      ADD_FAILURE() << applied.error().display();
    }
    api::ordered_json relays = api::ordered_json::array();
    for (int i = 0; i < 3; ++i) {
      RelayServerConfig config;
      config.directory = directory;
      config.revocations = revocations;
      config.extend_enabled = true;
      config.rates = rates;
      if (i == 2) config.exit_allowlist = {AllowEntry{AllowEntry::Host::Exact, "127.0.0.1", exit_port}};
      const std::string address = "198.18.0." + std::to_string(i + 1);
      RelayServer& server = world.start(std::move(config), loopback(address.c_str()));
      hops.push_back(PathHop{.addr = address + ":" + std::to_string(server.local_endpoint().port()),
                             .cert = world.identity_of(static_cast<std::size_t>(i)).certificate_der});
      servers.push_back(&server);
      api::ordered_json relay = api::ordered_json::object();
      relay["addr"] = hops.back().addr;
      relay["cert_b64"] = api::base64_encode(hops.back().cert);
      relays.push_back(relay);
    }
    api::ordered_json listing = api::ordered_json::object();
    listing["version"] = 1;
    listing["type"] = "venlox-relay-directory";
    listing["issued_at"] = now;
    listing["expires_at"] = now + 3600;
    listing["relays"] = relays;
    listing["peers"] = api::ordered_json::array();
    if (auto listed = apply_directory(*directory, operator_envelope(listing), operator_signer().ed_pin(), now);
        !listed) {
      ADD_FAILURE() << listed.error().display();
    }
  }

  // Guard, middle and exit; or the first `count` of them ending at the exit.
  RelayPath path(std::size_t count = 3) const {
    // Any count other than 1 or 2, zero included, gives the full three hops.
    if (count == 1) return SinglePath{hops[2]};
    if (count == 2) return MultiPath{hops[0], {}, hops[2]};
    return MultiPath{hops[0], {hops[1]}, hops[2]};
  }

  // Both handles are initialised before the constructor body runs, which needs them at once. The
  // revocation set takes the operator's pin here, the directory only when it is applied.
  NextHopDirectoryHandle directory = new_next_hop_directory();
  RevocationSetHandle revocations = new_revocation_set(operator_signer().ed_pin());
  std::vector<PathHop> hops;
  std::vector<RelayServer*> servers;
};

}  // namespace venlox::relay::testing
