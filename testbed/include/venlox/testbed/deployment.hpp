#pragma once
// The deployment side of the testbed: its ML-DSA-44 identity key (kept with its
// certificate), the deployment document, the identity proof, the client-policy document
// host, and the switches that make them misbehave for tests.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "venlox/crypto/bytes.hpp"
#include "venlox/testbed/route_table.hpp"

namespace venlox::testbed {

struct IdentityKeyPair {
  crypto::SecretBytes seed;  // 32 bytes
  crypto::Bytes public_key;  // 1312 bytes
};

// Reuses <dir>/identity.key (the 32-byte seed, 0600) or makes and stores a new one.
std::expected<IdentityKeyPair, std::string> load_or_create_identity_key(const std::filesystem::path& dir);

// How the identity endpoint answers.
enum class IdentityMode { ok, missing, wrong_key, bad_signature };

struct DeploymentSwitches {
  IdentityKeyPair identity;
  std::optional<IdentityKeyPair> other_identity;  // made on first use of wrong_key
  std::optional<std::string> name = "Venlox testbed";
  bool document_html = false;               // /v1/deployment answers an HTML page
  std::optional<unsigned> document_status;  // /v1/deployment answers this status
  bool document_without_key = false;        // the document names no identity key
  IdentityMode identity_mode = IdentityMode::ok;
  // Every delivery-service route (/v1/ but the deployment and health endpoints):
  bool upgrade_required = false;  // answers 426 with upgrade_body
  nlohmann::ordered_json upgrade_body;
  bool ds_unavailable = false;  // answers 503
  // What /v1/attachments/format answers: shared (content-addressed) objects or not; none:
  // the path is unknown (404).
  std::optional<bool> attachments_shared = true;
  // The client-policy document host (/client-policy.json and /dev/client-policy.json).
  unsigned policy_status = 404;
  std::string policy_body;
  std::chrono::milliseconds policy_delay{0};
};

// The 426 body the switch sends unless the test gives its own.
nlohmann::ordered_json default_upgrade_body();

// SHA-256("venlox-server-identity-digest-v1" 0x00 key) as a join link carries it.
std::array<std::uint8_t, 32> identity_digest(const crypto::Bytes& public_key);
// "venlox://join/127.0.0.1:<port>#<payload>" with the identity digest and the certificate pin.
std::string join_link_for(std::uint16_t https_port, const crypto::Bytes& public_key,
                          const std::array<std::uint8_t, 32>& certificate_sha256);

// Whether a path is a delivery-service route the 426 and 503 switches act on.
bool is_delivery_service_route(std::string_view path);

// GET /v1/deployment, GET /v1/deployment/identity, the policy host, and their /_test/ switches.
void register_deployment_routes(RouteTable& routes);

}  // namespace venlox::testbed
