// The values of server choice: typed addresses, certificate fingerprints, server.json,
// the deployment document, folder names, identity proofs and pins, and join links.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "venlox/api/codec.hpp"
#include "venlox/api/json.hpp"
#include "venlox/api/server_identity.hpp"
#include "venlox/core/server/server_context.hpp"
#include "venlox/core/files.hpp"
#include "venlox/core/server/active_server.hpp"
#include "venlox/core/server/identity.hpp"
#include "venlox/core/server/join_link.hpp"
#include "venlox/crypto/mldsa.hpp"
#include "venlox/crypto/mldsa_sign.hpp"
#include "scratch_dir.hpp"

namespace venlox::core {
namespace {

namespace fs = std::filesystem;
namespace mldsa = crypto::mldsa;

fs::path server_scratch(const std::string& name) { return venlox::testing::scratch_dir("server", name); }

std::optional<CoreErrorCode> server_code_of(const CoreResult<std::string>& r) {
  return r ? std::nullopt : r.error().code();
}

struct TestKey {
  mldsa::KeyPair pair;
  std::string text;
};
TestKey make_key() {
  auto pair = mldsa::generate(mldsa::ParameterSet::MlDsa44);
  EXPECT_TRUE(pair);
  std::string text = api::base64_encode(pair->public_key);
  return {std::move(*pair), std::move(text)};
}
std::string sign_text(const TestKey& key, std::string_view message) {
  auto signing = mldsa::SigningKey::from_seed(mldsa::ParameterSet::MlDsa44, key.pair.seed.view());
  return api::base64_encode(crypto::mldsa_sign(*signing, crypto::as_bytes(message)));
}

TEST(ServerAddress, NormalisesToTheOriginOrRefuses) {
  const struct {
    const char* input;
    const char* origin;  // nullptr: server_address_invalid
  } cases[] = {
      {"chat.example.org", "https://chat.example.org"},
      {"  HTTPS://Chat.Example.ORG/  ", "https://chat.example.org"},
      {"https://chat.example.org:443/", "https://chat.example.org"},
      {"https://chat.example.org:8443", "https://chat.example.org:8443"},
      {"http://localhost", "http://localhost"},
      {"http://LOCALHOST:8080", "http://localhost:8080"},
      {"http://127.4.5.6:80/", "http://127.4.5.6"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"https://bücher.example", "https://xn--bcher-kva.example"},
      {"http://chat.example.org", nullptr},
      {"http://10.0.0.1", nullptr},
      {"ftp://chat.example.org", nullptr},
      {"https://user@chat.example.org", nullptr},
      {"https://user:pw@chat.example.org", nullptr},
      {"https://chat.example.org/app", nullptr},
      {"https://chat.example.org/?x=1", nullptr},
      {"https://chat.example.org/#top", nullptr},
      {"https://chat.example.org:99999", nullptr},
      {"https://chat example.org", nullptr},
      {"   ", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto result = normalize_server_url(c.input);
    if (c.origin) {
      ASSERT_TRUE(result) << c.input;
      EXPECT_EQ(*result, c.origin) << c.input;
    } else {
      EXPECT_EQ(server_code_of(result), CoreErrorCode::ServerAddressInvalid) << c.input;
    }
  }
}

TEST(ServerAddress, FingerprintsAcceptPairsAndEitherCase) {
  const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  std::string paired;
  for (std::size_t i = 0; i < hex.size(); i += 2) paired += (i ? ":" : "") + hex.substr(i, 2);
  std::string upper = paired;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto plain = parse_cert_fingerprint(hex);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->at(1), 0x11);
  EXPECT_EQ(*parse_cert_fingerprint(" " + upper + "\n"), *plain);
  for (const std::string& bad : {hex.substr(1), hex + "0", hex.substr(0, 63) + "g", hex.substr(0, 32) + " " + hex.substr(32)}) {
    const auto r = parse_cert_fingerprint(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code(), CoreErrorCode::ServerCertificateFingerprintInvalid);
  }
}

TEST(ServerFile, RoundTripsAndRefusesWhatWouldSwitchSilently) {
  const auto key = make_key();
  const auto dir = server_scratch("file");
  ServerFile file{1, "https://127.0.0.1:8443", net::CertificatePin{}, key.text};
  file.cert_sha256->fill(0xab);
  ASSERT_TRUE(write_server_file(dir, file));
  const auto text = *read_file_text(dir / "server.json");
  EXPECT_TRUE(text.starts_with(R"({"v":1,"url":"https://127.0.0.1:8443","cert_sha256":"abababab)")) << text;
  EXPECT_FALSE(fs::exists(dir / "server.json.tmp"));
  const auto back = read_server_file(dir);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->url, file.url);
  EXPECT_EQ(back->cert_sha256, file.cert_sha256);
  EXPECT_EQ(back->identity_key, key.text);

  EXPECT_TRUE(parse_server_file(R"({"v":7,"url":"https://a.example","extra":true,"cert_sha256":null})"));
  for (const char* bad : {R"({"v":1,"url":"https://A.example"})", R"({"url":"https://a.example"})",
                          R"({"v":1,"url":"https://a.example","url":"https://b.example"})",
                          R"({"v":1,"url":"https://a.example","cert_sha256":"12"})",
                          R"({"v":1,"url":"https://a.example","identity_key":"AAAA"})", R"({"v":1,"url":"https://a.)"}) {
    EXPECT_FALSE(parse_server_file(bad)) << bad;
  }
  // A file that does not parse means the default deployment, and stays as it is.
  std::ofstream(dir / "server.json") << R"({"v":1,"url":"https://A.example"})";
  EXPECT_FALSE(read_server_file(dir));
  EXPECT_TRUE(fs::exists(dir / "server.json"));
  ASSERT_TRUE(remove_server_file(dir));
  EXPECT_TRUE(remove_server_file(dir)) << "a missing file counts as removed";
}

// server.json in full: the pin and the identity key only when the choice has them.
TEST(ServerFile, WrittenFormLeavesOutWhatTheChoiceLacks) {
  const auto key = make_key();
  ServerFile file{1, "https://a.example", std::nullopt, std::nullopt};
  EXPECT_EQ(server_file_text(file), R"({"v":1,"url":"https://a.example"})");
  file.cert_sha256 = net::CertificatePin{};
  file.cert_sha256->fill(0x0f);
  file.identity_key = key.text;
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "0f";
  const std::string pinned = server_file_text(file);
  EXPECT_EQ(pinned, R"({"v":1,"url":"https://a.example","cert_sha256":")" + hex + R"(","identity_key":")" + key.text +
                        R"("})");
  auto back = parse_server_file(pinned);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->cert_sha256, file.cert_sha256);
  EXPECT_EQ(back->identity_key, file.identity_key);
}

TEST(Deployment, ChecksNamesAndStorageOrigins) {
  const auto ok = read_deployment(R"({"v":1,"api_level":3,"name":"  Home  ","storage_origins":["https://s3.example:9000"]})");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->name, "Home");
  EXPECT_EQ(deployment_text(*ok), R"({"v":1,"api_level":3,"name":"Home","storage_origins":["https://s3.example:9000"]})");
  const auto bare = read_deployment(R"({"v":1,"api_level":1})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(deployment_text(*bare), R"({"v":1,"api_level":1,"storage_origins":[]})");

  std::string ru64;
  for (int i = 0; i < 64; ++i) ru64 += "ж";
  EXPECT_TRUE(read_deployment(R"({"v":1,"api_level":1,"name":")" + ru64 + "\"}"));
  const struct {
    std::string json;
    std::string message;
  } refused[] = {
      {R"({"v":1,"api_level":1,"name":")" + ru64 + "ж\"}", "a server name is longer than 64 characters"},
      {R"({"v":1,"api_level":1,"name":"   "})", "a server name is empty"},
      {R"({"v":1,"api_level":1,"name":"a\u202eb"})", "a server name contains a character a display name may not"},
      {R"({"v":1,"api_level":1,"storage_origins":["https://s3.example/"]})", "not an origin (scheme://host[:port], lowercase)"},
      {R"({"v":1,"api_level":1,"storage_origins":["https://S3.example"]})", "not an origin (scheme://host[:port], lowercase)"},
      {R"({"v":1,"api_level":1,"storage_origins":[" https://s3.example"]})", "not an origin (scheme://host[:port], lowercase)"},
      {R"({"v":1,"api_level":1,"storage_origins":["s3.example"]})", "not a URL with a scheme and a host"},
      {R"({"v":1,"api_level":1,"identity_key":"AAAA"})", "invalid identity key"},
      {R"({"v":1})", "missing field `api_level`"},
      {R"({"v":1,"api_level":1} x)", ""},
  };
  for (const auto& c : refused) {
    const auto r = read_deployment(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_NE(r.error().text().find(c.message), std::string::npos) << r.error().text();
  }
}

TEST(Deployment, SlugNamesTheServerFolder) {
  EXPECT_EQ(server_slug("https://chat.example.org:8443"), "https_chat.example.org_8443");
  EXPECT_EQ(server_slug("http://[::1]:80"), "http____1__80");
  EXPECT_EQ(server_slug("https://ä.example"), "https__.example") << "one underscore per character";
  EXPECT_EQ(server_dir_for("/d", "https://h"), fs::path("/d/servers/https_h"));
}

TEST(IdentityProof, VerifiesOnlyTheLabelledNonce) {
  const auto key = make_key();
  std::vector<std::uint8_t> nonce(32, 7);
  const std::string message = api::identity_proof_message(nonce);
  ASSERT_EQ(message.size(), 58u);
  const std::string good = R"({"key":")" + key.text + R"(","signature":")" + sign_text(key, message) + "\"}";
  EXPECT_EQ(verify_identity_proof(nonce, good), key.text);
  EXPECT_EQ(verify_identity_proof(nonce, "  " + good + "\n"), key.text);

  std::string no_zero(api::kIdentityProofLabel);
  no_zero.append(nonce.begin(), nonce.end());
  const std::string bad_message = R"({"key":")" + key.text + R"(","signature":")" + sign_text(key, no_zero) + "\"}";
  EXPECT_FALSE(verify_identity_proof(nonce, bad_message));
  std::vector<std::uint8_t> other_nonce(32, 8);
  EXPECT_FALSE(verify_identity_proof(other_nonce, good));
  EXPECT_FALSE(verify_identity_proof(nonce, good + "x"));
  EXPECT_FALSE(verify_identity_proof(nonce, R"({"key":")" + key.text + "\"}"));
  const auto other = make_key();
  const std::string wrong_key = R"({"key":")" + other.text + R"(","signature":")" + sign_text(key, message) + "\"}";
  EXPECT_FALSE(verify_identity_proof(nonce, wrong_key));
}

TEST(IdentityProof, PinVerdicts) {
  const std::optional<std::string> pin = "KEY";
  const std::optional<std::string> none;
  EXPECT_EQ(compare_identity_pin(pin, IdentityProved{"KEY"}), PinVerdict::Match);
  EXPECT_EQ(compare_identity_pin(pin, IdentityProved{"OTHER"}), PinVerdict::Changed);
  EXPECT_EQ(compare_identity_pin(pin, IdentityNoKey{}), PinVerdict::Changed);
  EXPECT_EQ(compare_identity_pin(pin, IdentityInvalid{}), PinVerdict::Changed);
  EXPECT_EQ(compare_identity_pin(none, IdentityProved{"KEY"}), PinVerdict::ToPin);
  EXPECT_EQ(compare_identity_pin(none, IdentityNoKey{}), PinVerdict::NothingToPin);
  EXPECT_EQ(compare_identity_pin(none, IdentityInvalid{}), PinVerdict::Invalid);
}

TEST(IdentityProof, PinningFollowsTheChosenServerOnly) {
  const auto dir = server_scratch("pin");
  const auto key = make_key();
  ServerContext server;
  set_active_server(server, ActiveServer{"https://a.example", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(write_server_file(dir, ServerFile{1, "https://a.example", std::nullopt, std::nullopt}));
  pin_server_identity(server, dir, "https://a.example", key.text);
  EXPECT_EQ(read_server_file(dir)->identity_key, key.text);
  EXPECT_EQ(active_server(server)->identity_key, key.text);

  // server.json deleted meanwhile: no file appears, the running record still learns the key.
  ASSERT_TRUE(remove_server_file(dir));
  const auto second = make_key();
  pin_server_identity(server, dir, "https://a.example", second.text);
  EXPECT_FALSE(fs::exists(dir / "server.json"));
  EXPECT_EQ(active_server(server)->identity_key, second.text);
}

TEST(IdentityProof, DigestOfTheNamedKey) {
  const auto key = make_key();
  Deployment d{1, 1, {}, {}, {}, {}, api::parse_identity_key(key.text).value()};
  const auto digest = identity_key_digest(*d.identity_key);
  EXPECT_TRUE(check_identity_digest(digest, d));
  EXPECT_TRUE(check_identity_digest(std::nullopt, Deployment{}));
  auto wrong = digest;
  wrong[0] ^= 1;
  EXPECT_EQ(check_identity_digest(wrong, d).error().code(), CoreErrorCode::JoinLinkServerMismatch);
  EXPECT_EQ(check_identity_digest(digest, Deployment{}).error().code(), CoreErrorCode::JoinLinkServerMismatch);
}

std::string payload(std::uint8_t version, std::uint8_t flags, std::size_t extra) {
  std::vector<std::uint8_t> bytes = {version, flags};
  bytes.resize(34 + extra, 0x5a);
  return api::base64url_encode_unpadded(bytes);
}

TEST(JoinLinks, PayloadAndHeadRules) {
  const struct {
    std::string link;
    const char* origin;  // nullptr: join_link_invalid
    bool pin = false;
    bool pass = false;
  } cases[] = {
      {"venlox://join/chat.example.org#" + payload(1, 0, 0), "https://chat.example.org"},
      {"  VENLOX://JOIN/chat.example.org/#" + payload(1, 0, 0) + "  ", "https://chat.example.org"},
      {"venlox://join/localhost:8443#" + payload(1, 0, 0), "https://localhost:8443"},
      {"venlox://join/h.example#" + payload(1, 1, 32), "https://h.example", true},
      {"venlox://join/h.example#" + payload(1, 2, 16), "https://h.example", false, true},
      {"venlox://join/h.example#" + payload(1, 3, 32 + 64), "https://h.example", true, true},
      {"https://h.example/join/#" + payload(1, 0, 0), "https://h.example"},
      {"https://h.example:8443/join#" + payload(1, 0, 0), "https://h.example:8443"},
      {"http://127.0.0.1:8080/join#" + payload(1, 0, 0), "http://127.0.0.1:8080"},
      {"venlox://join/h.example", nullptr},
      {"venlox://join/h.example#", nullptr},
      {"venlox://join/h.example#" + payload(2, 0, 0), nullptr},
      {"venlox://join/h.example#" + payload(1, 4, 0), nullptr},
      {"venlox://join/h.example#" + payload(1, 0, 1), nullptr},
      {"venlox://join/h.example#" + payload(1, 1, 31), nullptr},
      {"venlox://join/h.example#" + payload(1, 2, 15), nullptr},
      {"venlox://join/h.example#" + payload(1, 2, 65), nullptr},
      {"venlox://join/h.example#" + payload(1, 0, 0).substr(0, 40), nullptr},
      {"venlox://join/h.example#" + payload(1, 0, 1) + "=", nullptr},
      {"venlox://join/h.example/more#" + payload(1, 0, 0), nullptr},
      {"venlox://join/user@h.example#" + payload(1, 0, 0), nullptr},
      {"https://h.example/joinx#" + payload(1, 0, 0), nullptr},
      {"https://h.example/join?x#" + payload(1, 0, 0), nullptr},
      {"http://h.example/join#" + payload(1, 0, 0), nullptr},
  };
  for (const auto& c : cases) {
    const auto link = parse_join_link_text(c.link);
    if (!c.origin) {
      ASSERT_FALSE(link) << c.link;
      EXPECT_EQ(link.error().code(), CoreErrorCode::JoinLinkInvalid) << c.link;
      continue;
    }
    ASSERT_TRUE(link) << c.link;
    EXPECT_EQ(link->origin, c.origin);
    EXPECT_EQ(link->cert_pin.has_value(), c.pin) << c.link;
    EXPECT_EQ(link->invite_pass.has_value(), c.pass) << c.link;
    EXPECT_EQ(link->identity_digest[0], 0x5a);
  }
}

TEST(ServerSummary, NamesTheSelfHostedServer) {
  EXPECT_EQ(server_selection_json(server_selection(std::nullopt, false)).dump(),
            R"({"kind":"cloud","url":null,"name":null,"restart_required":false})");
  ActiveServer server{"https://h.example", Deployment{1, 1, {}, {}, {}, {}, {}}, {}, {}};
  EXPECT_EQ(server_selection_json(server_selection(server, true)).dump(),
            R"({"kind":"self_hosted","url":"https://h.example","name":null,"restart_required":true})");
  server.deployment->name = "Home";
  EXPECT_EQ(server_selection(server, false).name, "Home");
}

}  // namespace
}  // namespace venlox::core
