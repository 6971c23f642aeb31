// The hybrid group on its own (share sizes, secret layout, the FIPS 203 key check) and
// inside real OpenSSL handshakes between contexts built here.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "venlox/crypto/mlkem.hpp"
#include "venlox/crypto/x25519.hpp"
#include "venlox/tls/hybrid_group.hpp"
#include "venlox/tls/root_store.hpp"
#include "venlox/tls/tls_config.hpp"

namespace venlox::tls {
namespace {

using crypto::Bytes;
using crypto::ByteView;

// The sizes are sums of two halves: 1184 + 32 bytes for the client share, 1088 + 32 for the server
// share, and 32 + 32 for the secret.
TEST(HybridGroup, BothSidesDeriveMlKemSecretFirstThenX25519) {
  auto client = hybrid_client_begin();
  ASSERT_TRUE(client);
  ASSERT_EQ(client->key_share.size(), 1216u);
  auto server = hybrid_server_respond(client->key_share);
  ASSERT_TRUE(server);
  ASSERT_EQ(server->key_share.size(), 1120u);
  auto secret = hybrid_client_finish(*client, server->key_share);
  ASSERT_TRUE(secret);
  ASSERT_EQ(secret->size(), 64u);
  EXPECT_TRUE(*secret == server->shared_secret);

  // Recomputes each half from the client's private keys and the server share, split at byte 1088.
  // Agreement between the two sides alone would not show the order of the halves, since both could
  // swap them alike.
  const ByteView share(server->key_share);
  auto mlkem = crypto::mlkem_decaps(crypto::MlKemParams::k768, client->mlkem_decaps_key, share.first(1088));
  auto classical = crypto::x25519(client->x25519_private.view(), share.subspan(1088));
  ASSERT_TRUE(mlkem && classical);
  EXPECT_TRUE(crypto::ct_equal(secret->view().first(32), mlkem->view()));
  EXPECT_TRUE(crypto::ct_equal(secret->view().subspan(32), classical->view()));
}

TEST(HybridGroup, EveryExchangeUsesFreshKeys) {
  auto a = hybrid_client_begin();
  auto b = hybrid_client_begin();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->key_share, b->key_share);
}

TEST(HybridGroup, WrongShareLengthsAreInvalidKeyShares) {
  auto client = hybrid_client_begin();
  ASSERT_TRUE(client);
  // One byte below and one above the valid 1216. The resize cuts a real share or pads it with
  // 0x01, so the length is the only thing wrong with it.
  for (std::size_t size : {1215u, 1217u}) {
    Bytes share(client->key_share);
    share.resize(size, 0x01);
    auto r = hybrid_server_respond(share);
    ASSERT_FALSE(r) << size;
    EXPECT_EQ(r.error(), HybridGroupError::InvalidKeyShare);
  }
  auto server = hybrid_server_respond(client->key_share);
  ASSERT_TRUE(server);
  // The same check in the other direction, around the valid 1120 bytes of the server share.
  for (std::size_t size : {1119u, 1121u}) {
    Bytes share(server->key_share);
    share.resize(size, 0x01);
    auto r = hybrid_client_finish(*client, share);
    ASSERT_FALSE(r) << size;
    EXPECT_EQ(r.error(), HybridGroupError::InvalidKeyShare);
  }
}

TEST(HybridGroup, UnreducedEncapsulationKeyCoefficientIsInvalidKeyShare) {
  auto client = hybrid_client_begin();
  ASSERT_TRUE(client);
  Bytes share(client->key_share);
  // The first 12-bit coefficient becomes 3329 (q): bytes 0..1 hold its low 8 and high 4 bits.
  share[0] = 3329 & 0xFF;
  // 3329 is 0xD01, so byte 0 becomes 0x01 and the low nibble of byte 1 becomes 0xD. The high
  // nibble of byte 1 belongs to the second coefficient and is kept. Valid coefficients end at
  // 3328, so this is the smallest value out of range.
  share[1] = static_cast<std::uint8_t>((share[1] & 0xF0) | (3329 >> 8));
  auto r = hybrid_server_respond(share);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), HybridGroupError::InvalidKeyShare);
}

TEST(HybridGroup, LowOrderX25519ShareFailsInTheClassicalHalf) {
  auto client = hybrid_client_begin();
  ASSERT_TRUE(client);
  Bytes share(client->key_share);
  // Bytes 0 to 1183, the ML-KEM key, stay intact, so the expected error can only come from the
  // last 32 bytes.
  std::fill(share.begin() + 1184, share.end(), 0);  // the all-zero point
  auto r = hybrid_server_respond(share);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), HybridGroupError::X25519Failure);
}

// ---- handshakes through OpenSSL ----

struct ServerCert {
  // Both pointers are owned here and freed in the destructor.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ServerCert() {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    cert = X509_new();
    // The encoded version is one less than its name, so 2 means X.509 v3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer equals subject because the certificate is self-signed. Signing has to stay the last
    // step, since the signature covers every field set above it.
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_sign(cert, key, EVP_sha256());
  }
  ~ServerCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

struct HandshakeResult {
  bool completed = false;
  std::string client_group;
  std::string server_group;
  bool hello_retry = false;
};

// Runs both ends of a connection in memory on one thread and reports how it ended. It changes the
// contexts passed in: the server gets the certificate and key, and the client stops verifying.
HandshakeResult handshake(SSL_CTX* client_ctx, SSL_CTX* server_ctx) {
  // Created on the first call and shared by all later handshakes, so the key is generated once.
  static ServerCert cert;
  SSL_CTX_use_certificate(server_ctx, cert.cert);
  SSL_CTX_use_PrivateKey(server_ctx, cert.key);
  // The self-signed certificate chains to no trusted root; with verification on, the handshake
  // would fail for a reason unrelated to groups.
  SSL_CTX_set_verify(client_ctx, SSL_VERIFY_NONE, nullptr);
  SSL* client = SSL_new(client_ctx);
  SSL* server = SSL_new(server_ctx);
  BIO *client_bio = nullptr, *server_bio = nullptr;
  BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
  // Passing the same BIO for reading and writing hands over a single reference, so SSL_free also
  // releases the BIO.
  SSL_set_bio(client, client_bio, client_bio);
  SSL_set_bio(server, server_bio, server_bio);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  HandshakeResult result;
  bool client_done = false, server_done = false;
  // The client moves first because the server has nothing to read until a ClientHello arrives.
  // WANT_READ only means that a side is waiting for its peer, so the other side gets its turn; a
  // different error ends the loop with completed left false. The limit of 20 rounds keeps a
  // stalled exchange from looping forever.
  for (int round = 0; round < 20 && !(client_done && server_done); ++round) {
    if (!client_done) {
      const int r = SSL_do_handshake(client);
      if (r == 1) client_done = true;
      else if (SSL_get_error(client, r) != SSL_ERROR_WANT_READ) break;
    }
    if (!server_done) {
      const int r = SSL_do_handshake(server);
      if (r == 1) server_done = true;
      else if (SSL_get_error(server, r) != SSL_ERROR_WANT_READ) break;
    }
  }
  result.completed = client_done && server_done;
  // Group names are read only after success, so they stay empty for a failed handshake.
  if (result.completed) {
    result.client_group = negotiated_group_name(client);
    result.server_group = negotiated_group_name(server);
  }
  SSL_free(client);
  SSL_free(server);
  return result;
}

constexpr TlsVersion kTls13Only[] = {TlsVersion::Tls13};
constexpr TlsVersion kTls13And12[] = {TlsVersion::Tls13, TlsVersion::Tls12};
constexpr TlsVersion kTls12Only[] = {TlsVersion::Tls12};

TEST(HybridHandshake, TwoSidesOfThisConfigurationNegotiateTheHybridGroup) {
  auto client = tls_client_config(kTls13Only);
  // The server also accepts TLS 1.2, but the client's single version forces 1.3.
  auto server = tls_server_config(kTls13And12);
  auto r = handshake(client.get(), server.get());
  ASSERT_TRUE(r.completed);
  EXPECT_EQ(r.client_group, "X25519MLKEM768");
  EXPECT_EQ(r.server_group, "X25519MLKEM768");
}

TEST(HybridHandshake, ServersWithoutTheHybridGroupStillComplete) {
  struct Case {
    const char* server_groups;
    // The expected value is OpenSSL's short name for the curve, which is why "P-256" comes back as
    // "prime256v1".
    const char* expected;
  } cases[] = {{"X25519", "X25519"}, {"P-256", "prime256v1"}, {"P-384", "secp384r1"}};
  for (const auto& c : cases) {
    auto client = tls_client_config(kTls13And12);
    // Built directly rather than through tls_server_config, which would apply the shared group
    // preference. The client sends a key share for the hybrid group only, so under TLS 1.3 these
    // servers must request another one, and the handshake takes an extra round trip.
    SslCtxPtr server(SSL_CTX_new(TLS_server_method()));
    ASSERT_EQ(SSL_CTX_set1_groups_list(server.get(), c.server_groups), 1);
    auto r = handshake(client.get(), server.get());
    ASSERT_TRUE(r.completed) << c.server_groups;
    EXPECT_EQ(r.client_group, c.expected) << c.server_groups;
  }
}

TEST(HybridHandshake, TlsTwelveNeverUsesTheHybridGroup) {
  auto client = tls_client_config(kTls12Only);
  auto server = tls_server_config(kTls13And12);
  auto r = handshake(client.get(), server.get());
  ASSERT_TRUE(r.completed);
  // The hybrid group is defined for TLS 1.3 only, so the choice falls to X25519, the next entry in
  // the client's preference.
  EXPECT_EQ(r.client_group, "X25519");
}

// What the client actually puts in its ClientHello: the supported groups in preference
// order and one key share, for the hybrid group.
struct OfferedGroups {
  std::vector<unsigned> supported;
  std::vector<unsigned> key_shares;
};

// Runs on the server when a ClientHello arrives. The arg pointer is the OfferedGroups registered
// with the callback, which must outlive the handshake.
int record_client_hello(SSL* ssl, int*, void* arg) {
  auto* offered = static_cast<OfferedGroups*>(arg);
  const unsigned char* data = nullptr;
  std::size_t length = 0;
  // Extension 10 is supported_groups: a two-byte list length, skipped by starting at 2, then
  // big-endian two-byte group ids. The bytes 11 EC become 0x11EC.
  if (SSL_client_hello_get0_ext(ssl, 10, &data, &length) == 1 && length >= 2) {
    for (std::size_t i = 2; i + 1 < length; i += 2) offered->supported.push_back(data[i] << 8 | data[i + 1]);
  }
  // Extension 51 is key_share. After the two-byte list length, each entry holds a group id, a
  // two-byte key length and the key.
  if (SSL_client_hello_get0_ext(ssl, 51, &data, &length) == 1 && length >= 2) {
    for (std::size_t i = 2; i + 3 < length;) {
      offered->key_shares.push_back(data[i] << 8 | data[i + 1]);
      // Steps over the four header bytes and the key: a hybrid share has length bytes 04 C0, which
      // is 1216, so i advances by 1220.
      i += 4 + (data[i + 2] << 8 | data[i + 3]);
    }
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

TEST(HybridHandshake, ClientHelloOffersTheHybridGroupFirst) {
  auto client = tls_client_config(kTls13And12);
  auto server = tls_server_config(kTls13And12);
  OfferedGroups offered;
  SSL_CTX_set_client_hello_cb(server.get(), record_client_hello, &offered);
  ASSERT_TRUE(handshake(client.get(), server.get()).completed);
  // The order matters here, since the list is the client's preference: the hybrid group, then
  // X25519, P-256 and P-384.
  EXPECT_EQ(offered.supported, (std::vector<unsigned>{0x11EC, 0x001D, 0x0017, 0x0018}));
  EXPECT_EQ(offered.key_shares, (std::vector<unsigned>{0x11EC}));
}

TEST(RootStore, HoldsTheSystemMozillaBundle) {
  const auto& roots = builtin_root_certificates();
  EXPECT_GT(roots.size(), 100u);
  X509_STORE* store = new_builtin_root_store();
  // The get0 call returns a list still owned by the store, so only the store is freed.
  EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 100);
  X509_STORE_free(store);
}

}  // namespace
}  // namespace venlox::tls
