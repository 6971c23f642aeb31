/*
 * Serves the deployment document, the signed identity proof and the client policy, and lets tests
 * change how each of them answers. The handlers share state.deployment: the two /_test routes
 * write its switches, and the GET routes read them on each request, so a change shows without a
 * restart. One identity key ties the parts together, with its public half in the document and the
 * proof and its digest in the join link. load_or_create_identity_key keeps that key the same
 * between runs by storing its seed.
 */
#include "venlox/testbed/deployment.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/api/deployment_document.hpp"
#include "venlox/api/server_identity.hpp"
#include "venlox/testbed/private_files.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/crypto/mldsa.hpp"
#include "venlox/crypto/mldsa_sign.hpp"
#include "venlox/testbed/object_store.hpp"
#include "venlox/testbed/routes.hpp"
#include "venlox/testbed/server_state.hpp"

namespace venlox::testbed {

namespace {

namespace asio = boost::asio;
namespace mldsa = crypto::mldsa;

// The same seed always gives the same public key, so the pair holds the seed in place of an
// expanded private key, and sign_proof expands it again for each signature.
std::expected<IdentityKeyPair, std::string> key_pair_from_seed(crypto::ByteView seed) {
  auto pair = mldsa::keygen_from_seed(mldsa::ParameterSet::MlDsa44, seed);
  if (!pair) return std::unexpected(std::string("cannot derive the identity key"));
  return IdentityKeyPair{crypto::SecretBytes(seed), std::move(pair->public_key)};
}

std::expected<IdentityKeyPair, std::string> fresh_key_pair() {
  auto pair = mldsa::generate(mldsa::ParameterSet::MlDsa44);
  if (!pair) return std::unexpected(std::string("cannot make an identity key"));
  return key_pair_from_seed(pair->seed.view());
}

// Returns the signature in base64, or an empty text when the seed gives no signing key.
std::string sign_proof(const IdentityKeyPair& key, std::string_view message) {
  auto signing = mldsa::SigningKey::from_seed(mldsa::ParameterSet::MlDsa44, key.seed.view());
  if (!signing) return {};
  const auto signature = crypto::mldsa_sign(*signing, crypto::as_bytes(message));
  return api::base64_encode(signature);
}

// Signs the caller's nonce to show that the server holds the identity key. The nonce is checked
// before the mode, so a malformed one gets 400 even when the mode is missing.
Response identity_proof(const Request& request, ServerState& state) {
  auto& d = state.deployment;
  const auto nonce_text = request.query_param("nonce");
  if (!nonce_text) return error_response(400, "bad_request", "nonce is required");
  auto nonce = api::base64url_decode_unpadded(*nonce_text);
  // 32 bytes are 43 characters of unpadded base64url.
  if (!nonce || nonce->size() != 32) return error_response(400, "bad_request", "nonce must be 32 bytes");
  if (d.identity_mode == IdentityMode::missing) return error_response(404, "not_found");
  std::string message = api::identity_proof_message(*nonce);
  // A bad signature: signed over the nonce without the zero byte after the label.
  if (d.identity_mode == IdentityMode::bad_signature) message.erase(api::kIdentityProofLabel.size(), 1);
  // The other key is made on first use and then kept, so repeated requests see the same wrong key.
  // Its proof is signed by the key it carries, and the mismatch shows only against the key in the
  // document or the join link.
  if (d.identity_mode == IdentityMode::wrong_key && !d.other_identity) {
    if (auto other = fresh_key_pair()) d.other_identity = std::move(*other);
  }
  const IdentityKeyPair& key = d.identity_mode == IdentityMode::wrong_key && d.other_identity ? *d.other_identity : d.identity;
  const api::IdentityProof proof{.key = api::base64_encode(key.public_key), .signature = sign_proof(key, message)};
  return json_response(200, api::to_wire_json(proof));
}

Response deployment_document(const Request&, ServerState& state) {
  const auto& d = state.deployment;
  // A forced status wins over the HTML page when both switches are set.
  if (d.document_status) return error_response(*d.document_status, "unavailable");
  if (d.document_html) {
    return Response{200, "<!doctype html><html><body>Welcome to nginx!</body></html>", "text/html", {}};
  }
  api::DeploymentDocument doc{.v = 1, .api_level = 1, .name = d.name};
  // The object store beside the testbed, once it has started on this folder.
  if (auto port = read_store_port(state.state_dir)) doc.storage_origins.push_back(store_origin(*port));
  if (!d.document_without_key) {
    // The key goes through the base64 parser to get the document's own type. If it did not parse,
    // the field would be left out.
    if (auto key = api::parse_identity_key(api::base64_encode(d.identity.public_key))) doc.identity_key = std::move(*key);
  }
  // The room server the program connects its realtime rooms to, once one is configured.
  if (auto url = state.livekit_url(); !url.empty()) doc.livekit_url = std::move(url);
  return json_response(200, api::to_wire_json(doc));
}

asio::awaitable<Response> policy_document(const Request&, ServerState& state) {
  if (state.deployment.policy_delay.count() > 0) {
    // The wait suspends this coroutine only, so other requests go on meanwhile. With as_tuple a
    // cancelled wait comes back as an error code and does not throw.
    asio::steady_timer timer(co_await asio::this_coro::executor, state.deployment.policy_delay);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Status and body are read after the wait, so a change made during the delay shows in this
  // answer.
  const auto& d = state.deployment;
  // A 404 with an empty body gets the usual JSON error. With a body set, that body is sent even on
  // a 404.
  if (d.policy_status == 404 && d.policy_body.empty()) co_return error_response(404, "not_found");
  co_return Response{d.policy_status, d.policy_body, "application/json", {}};
}

// POST /_test/deployment: changes only the switches the body names.
Response set_deployment_switches(const Request& request, ServerState& state) {
  auto body = parse_json_body(request);
  if (!body) return body.error();
  if (!body->is_object()) return error_response(400, "bad_request", "an object is expected");
  auto& d = state.deployment;
  // Null lifts the forced status, a missing key leaves it alone, and a number from 200 to 599 sets
  // it.
  if (body->contains("status") && body->at("status").is_null()) {
    d.document_status = std::nullopt;
  } else if (body->contains("status")) {
    auto status = read_answer_status(body->at("status"));
    if (!status) return error_response(400, "bad_request", status.error());
    d.document_status = *status;
  }
  const auto flag = [&](const char* key, bool& out) {
    // A missing key or a value that is not a boolean leaves the switch as it was.
    if (body->contains(key) && body->at(key).is_boolean()) out = body->at(key).get<bool>();
  };
  flag("html", d.document_html);
  flag("without_key", d.document_without_key);
  flag("upgrade_required", d.upgrade_required);
  flag("ds_unavailable", d.ds_unavailable);
  if (body->contains("attachments_shared")) {
    const auto& shared = body->at("attachments_shared");
    if (!shared.is_null() && !shared.is_boolean()) {
      return error_response(400, "bad_request", "attachments_shared is true, false or null");
    }
    // Three states: true, false, and null for no setting. Leaving the key out changes nothing.
    d.attachments_shared = shared.is_null() ? std::nullopt : std::optional<bool>(shared.get<bool>());
  }
  if (body->contains("name")) {
    const auto& name = body->at("name");
    // Null, or anything else that is not a text, takes the name out of the deployment.
    d.name = name.is_string() ? std::optional<std::string>(name.get<std::string>()) : std::nullopt;
  }
  // Written out and parsed again to turn the request's JSON into the ordered type that
  // upgrade_body has.
  if (body->contains("upgrade_body")) d.upgrade_body = nlohmann::ordered_json::parse(body->at("upgrade_body").dump());
  if (body->contains("identity")) {
    const std::string mode = body->at("identity").is_string() ? body->at("identity").get<std::string>() : "";
    if (mode == "ok") d.identity_mode = IdentityMode::ok;
    else if (mode == "missing") d.identity_mode = IdentityMode::missing;
    else if (mode == "wrong_key") d.identity_mode = IdentityMode::wrong_key;
    else if (mode == "bad_signature") d.identity_mode = IdentityMode::bad_signature;
    else return error_response(400, "bad_request", "identity is ok, missing, wrong_key or bad_signature");
  }
  return json_response(200, {{"ok", true}});
}

// POST /_test/client_policy {"status":N,"body":<text or JSON>,"delay_ms":N}
Response set_policy_host(const Request& request, ServerState& state) {
  auto body = parse_json_body(request);
  if (!body) return body.error();
  if (!body->is_object()) return error_response(400, "bad_request", "an object is expected");
  auto& d = state.deployment;
  if (body->contains("status")) {
    auto status = read_answer_status(body->at("status"));
    if (!status) return error_response(400, "bad_request", status.error());
    d.policy_status = *status;
  }
  if (body->contains("body")) {
    const auto& text = body->at("body");
    // A text is stored as it stands, so a test can serve a policy that is not valid JSON. Any
    // other value is serialised.
    d.policy_body = text.is_string() ? text.get<std::string>() : text.dump();
  }
  if (body->contains("delay_ms") && body->at("delay_ms").is_number_unsigned()) {
    d.policy_delay = std::chrono::milliseconds(body->at("delay_ms").get<unsigned>());
  }
  return json_response(200, {{"ok", true}});
}

}  // namespace

// The file holds the bare seed and nothing else. Reusing it keeps the public key, so join links
// made in an earlier run still carry the right digest. A file that is absent or of another length
// leads to a fresh key, which replaces it.
std::expected<IdentityKeyPair, std::string> load_or_create_identity_key(const std::filesystem::path& dir) {
  const auto path = dir / "identity.key";
  if (auto seed = read_file_bytes(path); seed && seed->size() == mldsa::kSeedSize) {
    return key_pair_from_seed(*seed);
  }
  auto pair = fresh_key_pair();
  if (!pair) return pair;
  // Saved before the key is handed out. A failed write is an error, because a key that was not
  // stored would be a different one at the next start.
  if (!write_private_file_atomic(path, pair->seed.view())) {
    return std::unexpected("cannot write " + path.string());
  }
  return pair;
}

// The minimum stands twice, once flat and once per platform inside the policy, and so does the
// message. Change both places together to keep the answer consistent.
nlohmann::ordered_json default_upgrade_body() {
  return {{"error", "upgrade_required"},
          {"version", "1.19.29"},
          {"minimum", "99.0.0"},
          {"message", "Please update Venlox."},
          {"platform", "linux"},
          {"policy", {{"v", 1}, {"minimum", {{"linux", "99.0.0"}}}, {"message", "Please update Venlox."}}}};
}

std::array<std::uint8_t, 32> identity_digest(const crypto::Bytes& public_key) {
  return api::identity_key_digest(public_key);
}

std::string join_link_for(std::uint16_t https_port, const crypto::Bytes& public_key,
                          const std::array<std::uint8_t, 32>& certificate_sha256) {
  // The payload is 2 + 32 + 32 = 66 bytes, which makes 88 base64url characters. The order is
  // fixed: the two leading bytes, the key digest, then the certificate digest.
  crypto::Bytes payload = {1, 1};  // format 1; a certificate pin follows
  const auto digest = identity_digest(public_key);
  payload.insert(payload.end(), digest.begin(), digest.end());
  payload.insert(payload.end(), certificate_sha256.begin(), certificate_sha256.end());
  return fmt::format("venlox://join/127.0.0.1:{}#{}", https_port, api::base64url_encode_unpadded(payload));
}

// The deployment test is a prefix, so /v1/deployment/identity is left out as well. Health is
// compared whole, so a longer path such as /v1/health/x counts as a delivery service route. Paths
// outside /v1/, such as the /_test/ ones, never do.
bool is_delivery_service_route(std::string_view path) {
  return path.starts_with("/v1/") && !path.starts_with("/v1/deployment") && path != "/v1/health";
}

void register_deployment_routes(RouteTable& routes) {
  routes.add("GET", "/v1/deployment", deployment_document);
  routes.add("GET", "/v1/deployment/identity", identity_proof);
  // Both policy paths share one handler and one set of switches, so a test cannot give them
  // different answers through /_test/client_policy.
  routes.add("GET", "/client-policy.json", policy_document);
  routes.add("GET", "/dev/client-policy.json", policy_document);
  routes.add("POST", "/_test/deployment", set_deployment_switches);
  routes.add("POST", "/_test/client_policy", set_policy_host);
}

}  // namespace venlox::testbed
