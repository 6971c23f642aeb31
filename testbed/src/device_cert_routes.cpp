// Device certificates: a device of an account publishes the account key's certificate of
// its two MLS signature keys. The certificate authenticates the request (a session of the
// user may come with it, as after a first-device sign-in); once it verifies under the
// account's published key at the current identity version, the certified ML-DSA-44 key
// becomes the key that checks the device's signed requests.
#include <charconv>

#include "ds_route_helpers.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/api/device_cert.hpp"
#include "venlox/core/ds/account_calls.hpp"
#include "venlox/core/ds/device_cert_calls.hpp"
#include "venlox/testbed/routes.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;

std::optional<crypto::Bytes> decoded(const std::string& text) {
  auto bytes = api::base64_decode(text);
  if (!bytes) return std::nullopt;
  return crypto::Bytes(bytes->begin(), bytes->end());
}

// Whether a certificate of the device's two keys verifies under the account's published key
// at its current identity version; the refusal when it does not.
std::optional<Response> verify_cert(const DsWorld& world, const std::string& user, const std::string& device_id,
                                    const std::string& device_cert, const std::string& mls_signature_pub,
                                    const std::string& mls_signature_pub_pq, std::int64_t identity_version,
                                    std::uint64_t issued_at) {
  auto account = world.accounts.find(user);
  if (account == world.accounts.end() || !account->second.account_id_pub) {
    return forbidden("the account has no identity");
  }
  if (identity_version != account->second.identity_version) {
    return forbidden("the certificate is not of the current identity version");
  }
  auto account_id_pub = decoded(*account->second.account_id_pub);
  auto signature = decoded(device_cert);
  auto ed25519 = decoded(mls_signature_pub);
  auto mldsa = decoded(mls_signature_pub_pq);
  if (!signature || !ed25519 || !mldsa) return bad_request("the certificate and keys are standard base64");
  if (mldsa->size() != api::kAccountIdPubSize) return bad_request("mls_signature_pub_pq is not an ML-DSA-44 key");
  if (!account_id_pub) return forbidden("the account's key does not read");
  auto verified = api::device_cert_v2_verify(*account_id_pub, device_id, *ed25519, *mldsa,
                                             static_cast<std::uint32_t>(identity_version), issued_at, *signature);
  if (!verified) return forbidden(verified.error().text());
  return std::nullopt;
}

// Certificates signed again under the current identity version, for devices whose keys the
// service already holds. Each verifies as a publication would; one refusal refuses all.
Response resign_device_certs(const DsCaller& caller, const core::ResignDeviceCertsRequest& body, DsWorld& world) {
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  std::vector<std::pair<DsDevice*, DsDeviceCert>> accepted;
  for (const core::ResignCertEntry& entry : body.certs) {
    auto device = world.devices.find({caller.user_id, entry.device_id});
    if (device == world.devices.end() || device->second.revoked || !device->second.cert) {
      return forbidden("device " + entry.device_id + " has no certified keys at this account");
    }
    std::uint64_t issued_at = 0;
    const auto* end = entry.cert_issued_at.data() + entry.cert_issued_at.size();
    if (entry.cert_issued_at.empty() || std::from_chars(entry.cert_issued_at.data(), end, issued_at).ptr != end) {
      return bad_request("cert_issued_at is decimal digits");
    }
    const DsDeviceCert& held = *device->second.cert;
    if (auto refused = verify_cert(world, caller.user_id, entry.device_id, entry.device_cert, held.mls_signature_pub,
                                   held.mls_signature_pub_pq, entry.cert_identity_version, issued_at)) {
      return *refused;
    }
    DsDeviceCert renewed = held;
    renewed.device_cert = entry.device_cert;
    renewed.cert_identity_version = entry.cert_identity_version;
    renewed.cert_issued_at = static_cast<std::int64_t>(issued_at);
    accepted.emplace_back(&device->second, std::move(renewed));
  }
  for (auto& [device, cert] : accepted) device->cert = std::move(cert);
  return json_response(200, {{"status", "ok"}, {"count", accepted.size()}});
}

Response publish_device_cert(const Request& request, ServerState& state) {
  std::optional<std::string> session_user;
  if (request.header("x-venlox-session")) {
    auto user = authenticate_session(request, state.ds);
    if (!user) return std::move(user.error());
    session_user = std::move(*user);
  }
  auto body = read_request<core::PublishDeviceCertRequest>(request);
  if (!body) return std::move(body.error());
  const std::optional<std::string> user = body->user_id ? body->user_id : session_user;
  if (!user) return forbidden("user_id names the account");
  if (session_user && *session_user != *user) return forbidden("the session is another user's");

  DsWorld& world = state.ds;
  auto device = world.devices.find({*user, body->device_id});
  if (device == world.devices.end() || device->second.revoked) {
    return forbidden("the device is not registered to the user");
  }
  if (auto refused = verify_cert(world, *user, body->device_id, body->device_cert, body->mls_signature_pub,
                                 body->mls_signature_pub_pq, body->cert_identity_version, body->cert_issued_at)) {
    return *refused;
  }
  auto mldsa = decoded(body->mls_signature_pub_pq);
  device->second.cert = DsDeviceCert{.device_cert = body->device_cert,
                                     .mls_signature_pub = body->mls_signature_pub,
                                     .mls_signature_pub_pq = body->mls_signature_pub_pq,
                                     .cert_identity_version = body->cert_identity_version,
                                     .cert_issued_at = static_cast<std::int64_t>(body->cert_issued_at)};
  device->second.mldsa_public_key = std::move(*mldsa);
  return no_content();
}

}  // namespace

void register_device_cert_routes(RouteTable& routes) {
  routes.add("POST", std::string(core::kPublishDeviceCertPath), publish_device_cert);
  routes.add("POST", "/v1/devices/resign", signed_route(resign_device_certs));
}

}  // namespace venlox::testbed
