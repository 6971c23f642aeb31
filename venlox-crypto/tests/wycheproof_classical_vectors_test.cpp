// Runs every Wycheproof file below the vector directory whose schema is one the
// classical primitives answer: AEAD, MAC, HKDF, X25519, Ed25519, ECDSA (DER and P1363)
// and ECDH. Files are recognised by their "schema", so new files of these formats run
// without code changes. Groups with parameters the library does not offer are skipped
// with a printed line. "acceptable" cases may be accepted or refused, but an accepted
// one must give the expected result.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/x509.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "vectors.hpp"
#include "venlox/crypto/aead.hpp"
#include "venlox/crypto/ecdh.hpp"
#include "venlox/crypto/ecdsa.hpp"
#include "venlox/crypto/ed25519.hpp"
#include "venlox/crypto/hkdf.hpp"
#include "venlox/crypto/hmac.hpp"
#include "venlox/crypto/x25519.hpp"

namespace vc = venlox::crypto;
namespace ts = venlox::testsupport;
using nlohmann::json;

namespace {

vc::Bytes hex(const json& case_, const char* key) { return ts::from_hex(case_.at(key).get<std::string>()); }

std::string describe_case(const json& case_) {
  return "tcId " + std::to_string(case_.at("tcId").get<int>()) + " (" + case_.value("comment", "") + ")";
}

// Records the outcome of one case. `accepted` is whether the library produced a
// result; `correct` whether that result equals the expected one.
void judge(ts::FileTally& tally, const json& case_, bool accepted, bool correct) {
  const std::string result = case_.at("result").get<std::string>();
  if (result == "valid") {
    tally.check(accepted && correct, describe_case(case_) + ": valid case not accepted");
  } else if (result == "invalid") {
    tally.check(!accepted || !correct, describe_case(case_) + ": invalid case accepted");
  } else {
    tally.check(!accepted || correct, describe_case(case_) + ": acceptable case gave a wrong result");
  }
}

void skip_group(const ts::FileTally& tally, const std::string& what) {
  ts::report_skipped(tally.file + " group " + what, "not offered by the library");
}

using GroupRunner = std::function<void(ts::FileTally&, const json& group)>;

std::optional<vc::AeadAlg> aead_for(const std::string& algorithm, int key_bits) {
  if (algorithm == "AES-GCM" && key_bits == 128) return vc::AeadAlg::Aes128Gcm;
  if (algorithm == "AES-GCM" && key_bits == 256) return vc::AeadAlg::Aes256Gcm;
  if (algorithm == "CHACHA20-POLY1305" && key_bits == 256) return vc::AeadAlg::ChaCha20Poly1305;
  return std::nullopt;
}

void run_aead(const std::string& algorithm, ts::FileTally& tally, const json& group) {
  const int key_bits = group.at("keySize").get<int>(), iv_bits = group.at("ivSize").get<int>();
  const int tag_bits = group.at("tagSize").get<int>();
  const bool xchacha = algorithm == "XCHACHA20-POLY1305" && key_bits == 256 && iv_bits == 192;
  const auto alg = aead_for(algorithm, key_bits);
  if (tag_bits != 128 || !(xchacha || (alg && iv_bits == 96))) {
    skip_group(tally, algorithm + " key " + std::to_string(key_bits) + " iv " + std::to_string(iv_bits) + " tag " +
                          std::to_string(tag_bits));
    return;
  }
  for (const auto& c : group.at("tests")) {
    const auto key = hex(c, "key"), iv = hex(c, "iv"), aad = hex(c, "aad"), msg = hex(c, "msg");
    vc::Bytes sealed = hex(c, "ct");
    const auto tag = hex(c, "tag");
    sealed.insert(sealed.end(), tag.begin(), tag.end());
    auto opened = xchacha ? vc::xchacha20poly1305_open(key, iv, aad, sealed) : vc::aead_open(*alg, key, iv, aad, sealed);
    judge(tally, c, opened.has_value(), opened && *opened == msg);
    // Sealing is deterministic, so a valid case must also reproduce ct || tag.
    if (c.at("result") == "valid") {
      auto resealed = xchacha ? vc::xchacha20poly1305_seal(key, iv, aad, msg) : vc::aead_seal(*alg, key, iv, aad, msg);
      tally.check(resealed && *resealed == sealed, describe_case(c) + ": seal differs");
    }
  }
}

std::optional<vc::HashAlg> hash_named(const std::string& name) {
  static const std::map<std::string, vc::HashAlg> names = {
      {"HMACSHA256", vc::HashAlg::Sha256}, {"HMACSHA384", vc::HashAlg::Sha384}, {"HMACSHA512", vc::HashAlg::Sha512},
      {"HKDF-SHA-256", vc::HashAlg::Sha256}, {"HKDF-SHA-384", vc::HashAlg::Sha384}, {"HKDF-SHA-512", vc::HashAlg::Sha512},
      {"SHA-256", vc::HashAlg::Sha256},     {"SHA-384", vc::HashAlg::Sha384},     {"SHA-512", vc::HashAlg::Sha512}};
  auto it = names.find(name);
  return it == names.end() ? std::nullopt : std::optional(it->second);
}

// Tags may be truncated (tagSize < hash length): compare with the leading bytes.
void run_mac(vc::HashAlg alg, ts::FileTally& tally, const json& group) {
  const std::size_t tag_bytes = group.at("tagSize").get<std::size_t>() / 8;
  for (const auto& c : group.at("tests")) {
    const auto key = hex(c, "key"), msg = hex(c, "msg"), tag = hex(c, "tag");
    const auto full = vc::hmac(alg, key, msg);
    const bool matches = tag.size() == tag_bytes && tag_bytes <= full.size() &&
                         vc::ct_equal(vc::ByteView(full).first(tag_bytes), tag);
    judge(tally, c, matches, matches);
    if (tag_bytes == full.size()) tally.check(vc::hmac_verify(alg, key, msg, tag) == matches, describe_case(c) + ": verify");
  }
}

void run_hkdf(vc::HashAlg alg, ts::FileTally& tally, const json& group) {
  for (const auto& c : group.at("tests")) {
    const auto prk = vc::hkdf_extract(alg, hex(c, "salt"), hex(c, "ikm"));
    auto okm = vc::hkdf_expand(alg, prk, hex(c, "info"), c.at("size").get<std::size_t>());
    judge(tally, c, okm.has_value(), okm && okm->view().size() == hex(c, "okm").size() && vc::ct_equal(*okm, hex(c, "okm")));
  }
}

void run_x25519(ts::FileTally& tally, const json& group) {
  if (group.at("curve") != "curve25519") {
    skip_group(tally, group.at("curve").get<std::string>());
    return;
  }
  for (const auto& c : group.at("tests")) {
    auto shared = vc::x25519(hex(c, "private"), hex(c, "public"));
    judge(tally, c, shared.has_value(), shared && vc::ct_equal(shared->view(), hex(c, "shared")));
  }
}

void run_ed25519(ts::FileTally& tally, const json& group) {
  const auto& key = group.at("publicKey");
  if (key.value("curve", "") != "edwards25519") {
    skip_group(tally, key.value("curve", "?"));
    return;
  }
  const auto pk = hex(key, "pk");
  for (const auto& c : group.at("tests")) {
    const bool ok = vc::ed25519_verify(pk, hex(c, "msg"), hex(c, "sig")).has_value();
    judge(tally, c, ok, ok);
  }
}

std::optional<vc::EcCurve> curve_named(const std::string& name) {
  if (name == "secp256r1" || name == "P-256") return vc::EcCurve::P256;
  if (name == "secp384r1" || name == "P-384") return vc::EcCurve::P384;
  return std::nullopt;
}

void run_ecdsa(bool p1363, ts::FileTally& tally, const json& group) {
  const auto& key = group.at("publicKey");
  const auto curve = curve_named(key.at("curve").get<std::string>());
  const std::string sha = group.at("sha").get<std::string>();
  // Only the pairings P-256/SHA-256 and P-384/SHA-384 are offered.
  const bool paired = curve && ((*curve == vc::EcCurve::P256 && sha == "SHA-256") ||
                                (*curve == vc::EcCurve::P384 && sha == "SHA-384"));
  if (!paired) {
    skip_group(tally, key.at("curve").get<std::string>() + " with " + sha);
    return;
  }
  const auto pub = hex(key, "uncompressed");
  for (const auto& c : group.at("tests")) {
    const auto msg = hex(c, "msg"), sig = hex(c, "sig");
    const bool ok = (p1363 ? vc::ecdsa_verify_p1363(*curve, pub, msg, sig) : vc::ecdsa_verify(*curve, pub, msg, sig))
                        .has_value();
    judge(tally, c, ok, ok);
  }
}

// The peer key of an "asn" group is a SubjectPublicKeyInfo; it is decoded here with
// OpenSSL and handed to the library as an uncompressed point. The library knows
// curves by name only: a key on another curve or with explicit parameters (even ones
// that resemble the curve) counts as refused.
std::optional<vc::Bytes> spki_point(vc::EcCurve curve, const vc::Bytes& der) {
  const unsigned char* p = der.data();
  EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (!pkey) return std::nullopt;
  std::optional<vc::Bytes> out;
  char group_name[64] = {0}, encoding[32] = {0};
  std::size_t name_len = 0, encoding_len = 0;
  const std::string expected = curve == vc::EcCurve::P256 ? "prime256v1" : "secp384r1";
  if (p == der.data() + der.size() &&
      EVP_PKEY_get_utf8_string_param(pkey, "group", group_name, sizeof group_name, &name_len) == 1 &&
      expected == group_name &&
      EVP_PKEY_get_utf8_string_param(pkey, "encoding", encoding, sizeof encoding, &encoding_len) == 1 &&
      std::string(encoding) == "named_curve") {
    vc::Bytes point(vc::ec_point_length(curve));
    std::size_t len = 0;
    // Asks for the uncompressed form whatever the encoding in the certificate.
    if (EVP_PKEY_set_utf8_string_param(pkey, "point-format", "uncompressed") == 1 &&
        EVP_PKEY_get_octet_string_param(pkey, "encoded-pub-key", point.data(), point.size(), &len) == 1 &&
        len == point.size())
      out = std::move(point);
  }
  EVP_PKEY_free(pkey);
  return out;
}

void run_ecdh(ts::FileTally& tally, const json& group) {
  const auto curve = curve_named(group.at("curve").get<std::string>());
  const std::string encoding = group.value("encoding", "");
  if (!curve || (encoding != "asn" && encoding != "ecpoint")) {
    skip_group(tally, group.at("curve").get<std::string>() + " encoding " + encoding);
    return;
  }
  for (const auto& c : group.at("tests")) {
    const auto public_raw = hex(c, "public");
    std::optional<vc::Bytes> point = encoding == "asn" ? spki_point(*curve, public_raw) : std::optional(public_raw);
    // Private keys may carry a leading zero byte or be shorter: normalise to the
    // scalar length when the value fits.
    vc::Bytes priv = hex(c, "private");
    while (priv.size() > vc::ec_scalar_length(*curve) && priv.front() == 0) priv.erase(priv.begin());
    if (priv.size() < vc::ec_scalar_length(*curve)) priv.insert(priv.begin(), vc::ec_scalar_length(*curve) - priv.size(), 0);
    auto shared = point ? vc::ecdh(*curve, priv, *point) : vc::Result<vc::SecretBytes>(std::unexpected(vc::CryptoError::InvalidPublicKey));
    judge(tally, c, shared.has_value(), shared && vc::ct_equal(*shared, hex(c, "shared")));
  }
}

// The runner for a file, chosen by its schema (and algorithm); nullopt for formats
// that belong to other parts of the library.
std::optional<GroupRunner> runner_for(const json& file) {
  const std::string schema = file.value("schema", "");
  const std::string algorithm = file.value("algorithm", "");
  if (schema == "aead_test_schema_v1.json")
    return [algorithm](ts::FileTally& t, const json& g) { run_aead(algorithm, t, g); };
  if (schema == "mac_test_schema_v1.json" || schema == "hkdf_test_schema_v1.json") {
    const auto alg = hash_named(algorithm);
    const bool mac = schema == "mac_test_schema_v1.json";
    if (!alg) return [algorithm](ts::FileTally& t, const json&) { skip_group(t, algorithm); };
    return [alg, mac](ts::FileTally& t, const json& g) { mac ? run_mac(*alg, t, g) : run_hkdf(*alg, t, g); };
  }
  if (schema == "xdh_comp_schema_v1.json") return run_x25519;
  if (schema == "eddsa_verify_schema_v1.json") return run_ed25519;
  if (schema == "ecdsa_verify_schema_v1.json") return [](ts::FileTally& t, const json& g) { run_ecdsa(false, t, g); };
  if (schema == "ecdsa_p1363_verify_schema_v1.json" || schema == "ecdsa_p1363_verify_schema.json")
    return [](ts::FileTally& t, const json& g) { run_ecdsa(true, t, g); };
  if (schema == "ecdh_test_schema_v1.json") return run_ecdh;
  return std::nullopt;
}

TEST(WycheproofClassical, EveryFileOfAnOfferedFormatPasses) {
  std::size_t files_run = 0;
  for (const auto& path : ts::all_vector_json_files()) {
    auto file = ts::read_json_file(path);
    if (!file || !file->is_object() || !file->contains("testGroups")) continue;
    auto runner = runner_for(*file);
    if (!runner) continue;
    ts::FileTally tally{path.filename().string()};
    for (const auto& group : file->at("testGroups")) (*runner)(tally, group);
    ++files_run;
    if (tally.passed + tally.failed == 0) continue;  // every group skipped, already said
    EXPECT_TRUE(tally.report()) << path;
  }
  EXPECT_GT(files_run, 0u) << "no classical Wycheproof file below " << ts::vectors_dir();
}

}  // namespace
