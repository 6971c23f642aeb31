// The pinned checks compare the presented certificate with the pin and nothing else.
#include <gtest/gtest.h>

#include "test_certificate.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/relay/pinned_verifier.hpp"

namespace venlox::relay {
namespace {

// The copy has no bound of its own; it fits because a SHA-256 digest is exactly 32 bytes.
std::array<std::uint8_t, 32> sha256_of(crypto::ByteView bytes) {
  const auto digest = crypto::hash(crypto::HashAlg::Sha256, bytes);
  std::array<std::uint8_t, 32> out{};
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

TEST(RelayPinnedVerifier, WholeCertificateAndFingerprintPins) {
  const auto pinned = testing::make_test_identity();
  const auto expired = testing::make_test_identity(-2);
  crypto::Bytes one_byte_off = pinned.certificate_der;
  // The flip keeps the length, so only a comparison of content can notice it. The next value drops
  // the last byte instead, which a comparison over just the presented length would accept.
  one_byte_off[one_byte_off.size() / 2] ^= 0x01;
  crypto::Bytes shorter(pinned.certificate_der.begin(), pinned.certificate_der.end() - 1);
  // The members are references: the identities above must outlive the table, and the empty Bytes
  // in the last row lives as long as `cases` because brace initialisation binds it directly.
  const struct {
    const char* why;
    const crypto::Bytes& pin;
    const crypto::Bytes& presented;
    bool accepted;
  } cases[] = {
      {"the pinned certificate", pinned.certificate_der, pinned.certificate_der, true},
      {"expired and self-signed, but pinned", expired.certificate_der, expired.certificate_der, true},
      {"one byte differs", pinned.certificate_der, one_byte_off, false},
      {"a prefix of the pin", pinned.certificate_der, shorter, false},
      {"another certificate", pinned.certificate_der, expired.certificate_der, false},
      {"nothing presented", pinned.certificate_der, crypto::Bytes{}, false},
  };
  for (const auto& c : cases) {
    auto whole = certificate_check(pinned_server_cert_verifier(c.pin))(c.presented);
    // The fingerprint is taken from the same pin, so both checks must agree on every row.
    auto fingerprint = certificate_check(fingerprint_pinned_verifier(sha256_of(c.pin)))(c.presented);
    EXPECT_EQ(whole.has_value(), c.accepted) << c.why;
    EXPECT_EQ(fingerprint.has_value(), c.accepted) << c.why;
    if (!c.accepted) {
      // The mismatch text is expected even for an empty or altered certificate, so neither check
      // may answer with a parsing error instead.
      EXPECT_EQ(whole.error(), "relay cert does not match pin") << c.why;
      EXPECT_EQ(fingerprint.error(), "next-hop cert does not match the pinned fingerprint") << c.why;
    }
  }
}

}  // namespace
}  // namespace venlox::relay
