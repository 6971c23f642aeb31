// The relay's per-request checks: authenticating a valid Hello, looking a relay up in a
// revocation list of 10,000 entries, and one rate-limit permit taken and given back.
// Prints the mean time of each against its goal.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "venlox/api/codec.hpp"
#include "venlox/api/device_cert.hpp"
#include "venlox/api/json.hpp"
#include "venlox/crypto/ed25519.hpp"
#include "venlox/crypto/mldsa.hpp"
#include "venlox/relay/envelope.hpp"
#include "venlox/relay/peer_auth.hpp"
#include "venlox/relay/rate_limit.hpp"
#include "venlox/relay/revocation.hpp"

namespace {

namespace mldsa = venlox::crypto::mldsa;
namespace relay = venlox::relay;
namespace api = venlox::api;
using venlox::crypto::Bytes;
using Clock = std::chrono::steady_clock;

// Builds its own signed inputs from fixed seeds, proves once that each is accepted, and only then
// times the check that uses it. A refused Hello or revocation list ends the program with status 1
// before its timing starts. The timed bodies feed their results into a volatile sink or a refusal
// counter, and the mean of each loop is printed beside its goal.
Bytes seed(std::uint8_t fill) { return Bytes(32, fill); }

// The key is rebuilt from its seed on each call and the signing randomness is fixed, so the same
// seed and message give the same signature. public_key with the same seed returns the matching
// half.
Bytes sign(std::uint8_t key_seed, venlox::crypto::ByteView message) {
  const auto key = mldsa::SigningKey::from_seed(mldsa::ParameterSet::MlDsa44, seed(key_seed));
  return *mldsa::sign(*key, message, {}, mldsa::kDeterministicRnd);
}
Bytes public_key(std::uint8_t key_seed) {
  return mldsa::keygen_from_seed(mldsa::ParameterSet::MlDsa44, seed(key_seed))->public_key;
}

// Two keys are in play: seed 1 is the account and seed 2 the device. The account key signs the
// certificate over the device's id and keys, and the device key signs the statement over user,
// device, time and nonce. Fields must be filled before the bytes that cover them are built; a
// later change would leave a signature that no longer matches.
relay::PeerAuth valid_hello(std::uint64_t now) {
  relay::PeerAuth auth;
  auth.user_id = "bench-user";
  auth.device_id = "bench-device";
  auth.ed25519_device_pub.fill(0x42);
  auth.mldsa_device_pub = public_key(2);
  auth.account_id_pub = public_key(1);
  auth.cert_identity_version = 1;
  auth.cert_issued_at = now - 86'400;
  auth.timestamp = now;
  auth.nonce.fill(0x17);
  const auto cert = api::device_cert_v2_bytes(auth.device_id, auth.ed25519_device_pub, auth.mldsa_device_pub,
                                              auth.cert_identity_version, auth.cert_issued_at);
  auth.cert_signature = sign(1, *cert);
  const std::string statement = relay::auth_statement(auth.user_id, auth.device_id, auth.timestamp, auth.nonce);
  auth.signature = sign(2, venlox::crypto::as_bytes(statement));
  return auth;
}

template <class F>
double mean_seconds(int iterations, F&& body) {
  const auto start = Clock::now();
  for (int i = 0; i < iterations; ++i) body(i);
  return std::chrono::duration<double>(Clock::now() - start).count() / iterations;
}

// The scale turns seconds into the printed unit: 0.0004 s with scale 1e3 is 0.4 ms, under a goal
// of 0.5. A result equal to the goal is marked as above it.
void report(const char* name, double seconds, const char* unit, double scale, double goal) {
  std::printf("%-44s %9.3f %s per call (goal under %.1f %s)%s\n", name, seconds * scale, unit, goal, unit,
              seconds * scale < goal ? "" : "  ABOVE GOAL");
}

// Volatile writes must be performed, so the compiler cannot discard the results of the timed
// calls.
volatile std::size_t g_sink = 0;

}  // namespace

int main() {
  // A fixed time is used both to build and to check the inputs, so their validity does not depend
  // on the machine's clock.
  const std::uint64_t now = 1'900'000'000;

  const relay::PeerAuth hello = valid_hello(now);
  if (!relay::verify_peer_auth(hello, now)) {
    std::fprintf(stderr, "the bench Hello does not verify\n");
    return 1;
  }
  report("verify_peer_auth, valid Hello", mean_seconds(300, [&](int) {
           g_sink = g_sink + relay::verify_peer_auth(hello, now)->user_id.size();
         }),
         "ms", 1e3, 0.5);

  // 10,000 revoked addresses and 10,000 revoked certificate hashes.
  api::ordered_json revoked = api::ordered_json::array();
  for (int i = 0; i < 10'000; ++i) {
    api::ordered_json entry = api::ordered_json::object();
    entry["addr"] = "198.51." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":443";
    Bytes hash(32, static_cast<std::uint8_t>(i));
    // The fill repeats every 256 entries, so the high byte goes into the second position to keep
    // the hashes distinct: entry 300 has 44 in the first byte and 1 in the second.
    hash[1] = static_cast<std::uint8_t>(i >> 8);
    entry["cert_sha256_b64"] = api::base64_encode(hash);
    revoked.push_back(entry);
  }
  api::ordered_json payload = api::ordered_json::object();
  payload["version"] = 1;
  payload["type"] = "venlox-relay-revocations";
  payload["seq"] = 1;
  payload["issued_at"] = now;
  payload["expires_at"] = now + 3'600;
  payload["revoked"] = revoked;
  // The text is serialized once, and these same bytes are both encoded and signed. Serializing
  // again for either use could break the match if the output differed.
  const std::string payload_text = *api::to_json_text(payload);
  const auto ed = *venlox::crypto::Ed25519SigningKey::from_seed(seed(9));
  api::ordered_json envelope = api::ordered_json::object();
  envelope["payload_b64"] = api::base64_encode(venlox::crypto::as_bytes(payload_text));
  envelope["signature_b64"] = api::base64_encode(ed.sign(venlox::crypto::as_bytes(payload_text)));
  const auto pub = ed.public_key();
  auto set = relay::new_revocation_set(api::base64_encode(pub));
  if (!relay::apply_signed(*set, *api::to_json_text(envelope), static_cast<std::int64_t>(now), 0)) {
    std::fprintf(stderr, "the bench revocation list was refused\n");
    return 1;
  }
  const Bytes certificate(600, 0x30);  // about a relay certificate's DER size
  // The address lies outside the listed 198.51 range, so this times a lookup that finds no address
  // match.
  report("check_revocation, 10,000 revoked entries", mean_seconds(200'000, [&](int) {
           g_sink = g_sink + static_cast<std::size_t>(relay::check_revocation(*set, "203.0.113.9:443", certificate,
                                                                              static_cast<std::int64_t>(now)));
         }),
         "us", 1e6, 2.0);

  // Keys cycle so that no bucket runs dry on the real clock.
  auto limiter = std::make_shared<relay::RateLimiter>();
  std::vector<relay::SourceKey> sources(4'096);
  std::vector<relay::AccountDigest> accounts(4'096);
  for (std::size_t i = 0; i < sources.size(); ++i) {
    sources[i][0] = static_cast<std::uint8_t>(i);
    sources[i][1] = static_cast<std::uint8_t>(i >> 8);
    accounts[i][0] = static_cast<std::uint8_t>(i);
    accounts[i][1] = static_cast<std::uint8_t>(i >> 8);
  }
  int refused = 0;
  report("try_acquire and release", mean_seconds(1'000'000, [&](int i) {
           // As 7 shares no factor with 4,096, the accounts are also each used once per 4,096
           // calls, in another order than the sources: call 1 pairs source 1 with account 7. The
           // permit is given back when the body returns.
           auto permit = relay::RateLimiter::try_acquire(limiter, sources[i % 4'096], accounts[(i * 7) % 4'096]);
           refused += permit ? 0 : 1;
         }),
         "us", 1e6, 1.0);
  if (refused != 0) std::printf("(%d of the permits were refused)\n", refused);
  return 0;
}
