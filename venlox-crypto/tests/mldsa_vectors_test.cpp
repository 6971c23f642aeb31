// Runs every Wycheproof ML-DSA vector file below the vector directory. Files are
// recognised by their content (algorithm and test-group type), not their names, so
// further files of the same three formats run without code changes:
//   MlDsaSign groups with "privateSeed"  - key generation from the seed, then signing;
//   MlDsaSign groups with "privateKey"   - signing from the standard's encoded secret key;
//   MlDsaVerify groups with "publicKey"  - verification.
// A signing case with "mu" and no "msg" is an external-mu (Sign_internal) case.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vectors.hpp"
#include "venlox/crypto/mldsa_public_key.hpp"
#include "vector_paths.hpp"
#include "venlox/crypto/mldsa.hpp"

using namespace venlox::crypto;
using namespace venlox::testsupport;
using nlohmann::json;

namespace {

std::optional<mldsa::ParameterSet> parameter_set_named(const std::string& name) {
  if (name == "ML-DSA-44") return mldsa::ParameterSet::MlDsa44;
  if (name == "ML-DSA-65") return mldsa::ParameterSet::MlDsa65;
  if (name == "ML-DSA-87") return mldsa::ParameterSet::MlDsa87;
  return std::nullopt;
}

Bytes hex_field(const json& obj, const char* key) {
  if (!obj.contains(key) || obj[key].is_null()) return {};
  return from_hex(obj[key].get<std::string>());
}

std::string describe(const json& test) {
  return "tcId " + std::to_string(test.value("tcId", 0)) + " (" + test.value("comment", std::string{}) + ")";
}

std::array<std::uint8_t, mldsa::kMuSize> as_mu(const Bytes& b) {
  std::array<std::uint8_t, mldsa::kMuSize> mu{};
  std::copy_n(b.begin(), std::min(b.size(), mu.size()), mu.begin());
  return mu;
}

// Whether signing succeeded and matched the expected signature (checked only for
// "valid" cases; "invalid" ones must be refused).
bool run_sign_case(mldsa::ParameterSet set, const Result<mldsa::SigningKey>& key, const Bytes& expected_pk,
                   const json& test) {
  const std::string result = test.at("result").get<std::string>();
  const bool has_msg = test.contains("msg");
  const Bytes msg = hex_field(test, "msg");
  const Bytes ctx = hex_field(test, "ctx");
  const Bytes mu = hex_field(test, "mu");
  const Bytes expected = hex_field(test, "sig");
  std::array<std::uint8_t, mldsa::kRndSize> rnd{};
  if (test.contains("rnd")) {
    const Bytes r = hex_field(test, "rnd");
    if (r.size() != rnd.size()) return false;
    std::copy(r.begin(), r.end(), rnd.begin());
  }

  if (!key) return result == "invalid";
  Result<Bytes> sig = std::unexpected(CryptoError::SigningError);
  if (has_msg) {
    sig = mldsa::sign(*key, msg, ctx, rnd);
  } else if (mu.size() == mldsa::kMuSize) {
    sig = mldsa::sign_mu(*key, as_mu(mu), rnd);
  }
  if (result == "invalid") return !sig;
  if (!sig || *sig != expected) return result == "acceptable";

  // The external-mu form must agree with the message form whenever both are given.
  if (has_msg && mu.size() == mldsa::kMuSize && mldsa::sign_mu(*key, as_mu(mu), rnd) != expected) return false;
  // And our verifier must accept what we produced.
  if (!expected_pk.empty()) {
    auto vk = mldsa::VerifyingKey::decode(set, expected_pk);
    if (!vk) return false;
    const bool verified = has_msg ? mldsa::verify(*vk, msg, ctx, *sig).has_value()
                                  : mldsa::verify_mu(*vk, as_mu(mu), *sig).has_value();
    if (!verified) return false;
  }
  return true;
}

bool run_verify_case(mldsa::ParameterSet set, const Bytes& pk, const json& test) {
  const std::string result = test.at("result").get<std::string>();
  const Bytes sig = hex_field(test, "sig");
  Result<void> outcome;
  if (test.contains("msg")) {
    // Both entry points: from the encoded key, and through a decoded key.
    outcome = mldsa::verify(set, pk, hex_field(test, "msg"), hex_field(test, "ctx"), sig);
    auto vk = mldsa::VerifyingKey::decode(set, pk);
    const bool via_expanded = vk && mldsa::verify(*vk, hex_field(test, "msg"), hex_field(test, "ctx"), sig);
    if (via_expanded != outcome.has_value()) return false;
  } else {
    auto vk = mldsa::VerifyingKey::decode(set, pk);
    const Bytes mu = hex_field(test, "mu");
    outcome = !vk                           ? Result<void>(std::unexpected(vk.error()))
              : mu.size() != mldsa::kMuSize ? Result<void>(std::unexpected(CryptoError::InvalidLength))
                                            : mldsa::verify_mu(*vk, as_mu(mu), sig);
  }
  if (result == "valid") return outcome.has_value();
  if (result == "invalid") return !outcome.has_value();
  return true;  // acceptable: either outcome
}

// Runs one file; false when it is not an ML-DSA file of a known format.
bool run_file(const json& doc, FileTally& tally) {
  const auto set = parameter_set_named(doc.value("algorithm", std::string{}));
  if (!set || !doc.contains("testGroups")) return false;
  bool recognised = false;
  for (const json& group : doc["testGroups"]) {
    const std::string type = group.value("type", std::string{});
    const bool seed_form = type == "MlDsaSign" && group.contains("privateSeed");
    const bool expanded_form = type == "MlDsaSign" && group.contains("privateKey");
    const bool verify_form = type == "MlDsaVerify" && group.contains("publicKey");
    if (!seed_form && !expanded_form && !verify_form) continue;
    recognised = true;
    try {
      const Bytes pk = hex_field(group, "publicKey");
      if (verify_form) {
        for (const json& test : group.at("tests")) tally.check(run_verify_case(*set, pk, test), describe(test));
        continue;
      }
      const Bytes secret = hex_field(group, seed_form ? "privateSeed" : "privateKey");
      auto key = seed_form ? mldsa::SigningKey::from_seed(*set, secret) : mldsa::SigningKey::from_encoded(*set, secret);
      // Key generation from the seed must reproduce the published public key.
      bool keygen_ok = true;
      if (seed_form && key && !pk.empty()) {
        auto pair = mldsa::keygen_from_seed(*set, secret);
        keygen_ok = pair && pair->public_key == pk;
      }
      // The expanded key, from either form, names the published public key as its own.
      const bool own_key_ok = !key || pk.empty() || mldsa::public_key_of(*key) == pk;
      for (const json& test : group.at("tests")) {
        if (!keygen_ok) {
          tally.fail(describe(test) + ": public key from seed differs");
          continue;
        }
        if (!own_key_ok) {
          tally.fail(describe(test) + ": the signing key's own public key differs");
          continue;
        }
        tally.check(run_sign_case(*set, key, pk, test), describe(test));
      }
    } catch (const std::exception& e) {
      tally.fail(std::string("malformed group: ") + e.what());
    }
  }
  return recognised;
}

}  // namespace

class MlDsaVectors : public venlox::crypto::testing_paths::OnEachVectorPath {};
VENLOX_ON_EACH_VECTOR_PATH(MlDsaVectors);

TEST_P(MlDsaVectors, EveryWycheproofFile) {
  int files = 0;
  for (const auto& path : all_vector_json_files()) {
    auto doc = read_json_file(path);
    if (!doc || !doc->is_object()) continue;
    FileTally tally{path.filename().string()};
    if (!run_file(*doc, tally)) continue;
    ++files;
    EXPECT_TRUE(tally.report()) << path;
    EXPECT_GT(tally.passed + tally.failed, 0u) << path;
  }
  EXPECT_GE(files, 1) << "no ML-DSA vector files found below " << vectors_dir();
}
