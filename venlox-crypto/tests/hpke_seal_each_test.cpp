// Sealing to many recipients in one call (hpke_seal_each, and X-Wing's encapsulations made
// together): every item opens at its recipient as a single seal does, and every refusal is the
// single seal's, on each vector path (the AVX2 one takes the X25519 work eight at a time where
// the processor has AVX-512 IFMA).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vector_paths.hpp"
#include "vectors.hpp"
#include "venlox/crypto/hpke.hpp"
#include "venlox/crypto/keccak.hpp"
#include "venlox/crypto/mlkem.hpp"
#include "venlox/crypto/xwing.hpp"

namespace vc = venlox::crypto;
namespace ts = venlox::testsupport;

namespace {

class HpkeSealEach : public vc::testing_paths::OnEachVectorPath {};

// A recipient key the KEM refuses: the wrong length, or (X25519) a point of order 8, whose
// agreement is all zeros. Indexes 3 and 9 of a batch.
vc::Bytes refused_key(const vc::HpkeKem& kem, std::size_t index) {
  if (index == 3 || kem.id != vc::HpkeKemId::DhKemX25519) return vc::Bytes(kem.public_key_length + 1, 7);
  return ts::from_hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");
}

TEST_P(HpkeSealEach, EveryItemOpensAtItsRecipientAndRefusalsAreTheSingleSeals) {
  const vc::Bytes info = {'i', 'n', 'f', 'o'};
  for (auto kem_id : {vc::HpkeKemId::DhKemX25519, vc::HpkeKemId::XWing, vc::HpkeKemId::MlKem768,
                      vc::HpkeKemId::DhKemP256}) {
    SCOPED_TRACE(static_cast<int>(kem_id));
    const vc::HpkeSuite suite{kem_id, vc::HpkeKdfId::HkdfSha256, vc::HpkeAeadId::Aes128Gcm};
    const vc::HpkeKem& kem = *vc::hpke_kem(kem_id);
    const auto info_hash = vc::hpke_info_hash(suite, info).value();
    for (std::size_t count : {1u, 11u}) {
      std::vector<vc::HpkeKeyPair> recipients;
      std::vector<vc::Bytes> keys, aads, plaintexts;
      for (std::size_t i = 0; i < count; ++i) {
        recipients.push_back(vc::hpke_generate_key_pair(kem_id).value());
        const bool refused = count > 1 && (i == 3 || i == 9);
        keys.push_back(refused ? refused_key(kem, i) : recipients.back().public_key);
        aads.push_back(vc::Bytes(i % 3, static_cast<std::uint8_t>(i)));
        plaintexts.push_back(vc::Bytes(20 + i, static_cast<std::uint8_t>(0x40 + i)));
      }
      std::vector<vc::HpkeSealItem> items;
      for (std::size_t i = 0; i < count; ++i) items.push_back({keys[i], aads[i], plaintexts[i]});
      const auto sealed = vc::hpke_seal_each(info_hash, items);
      ASSERT_EQ(sealed.size(), count);
      for (std::size_t i = 0; i < count; ++i) {
        const auto single = vc::hpke_seal(info_hash, keys[i], aads[i], plaintexts[i]);
        ASSERT_EQ(sealed[i].has_value(), single.has_value()) << i;
        if (!single) {
          EXPECT_EQ(sealed[i].error(), single.error()) << i;
          continue;
        }
        EXPECT_EQ(sealed[i]->kem_output.size(), kem.enc_length) << i;
        EXPECT_EQ(vc::hpke_open(info_hash, sealed[i]->kem_output, recipients[i].private_key, aads[i],
                                sealed[i]->ciphertext)
                      .value(),
                  plaintexts[i])
            << i;
        // Each item's ephemeral key is its own.
        if (i > 0 && sealed[i - 1]) {
          EXPECT_NE(sealed[i]->kem_output, sealed[i - 1]->kem_output) << i;
        }
      }
    }
  }
}

// X-Wing's encapsulations made together decapsulate to the same secrets, a key of the wrong
// size is refused as the single call refuses it, and an X25519 half of small order (all zeros)
// gives the all-zero agreement the single call uses, so the secret is the combiner's over
// the ML-KEM secret and 32 zero bytes.
TEST_P(HpkeSealEach, XWingEncapsulationsTogetherDecapsulate) {
  std::vector<vc::XWingKeyPair> pairs;
  std::vector<vc::Bytes> keys;
  for (int i = 0; i < 10; ++i) {
    pairs.push_back(vc::xwing_keygen().value());
    keys.push_back(pairs.back().pk);
  }
  keys[2].pop_back();
  std::fill(keys[5].end() - 32, keys[5].end(), 0);
  const std::vector<vc::ByteView> views(keys.begin(), keys.end());
  const auto encs = vc::xwing_encaps_each(views);
  ASSERT_EQ(encs.size(), keys.size());
  EXPECT_EQ(encs[2].error(), vc::xwing_encaps(keys[2]).error());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i == 2 || i == 5) continue;
    ASSERT_TRUE(encs[i]) << i;
    EXPECT_TRUE(encs[i]->shared_secret == vc::xwing_decaps(pairs[i].sk, encs[i]->ciphertext).value()) << i;
  }
  ASSERT_TRUE(encs[5]);
  const vc::ByteView ct(encs[5]->ciphertext);
  vc::Bytes expanded(vc::kMlKemSeedSize + 32);
  vc::shake256(pairs[5].sk.view(), expanded);
  const auto ss_m =
      vc::mlkem_decaps_from_seed(vc::MlKemParams::k768, vc::ByteView(expanded).first(vc::kMlKemSeedSize),
                                 ct.first(ct.size() - 32))
          .value();
  vc::Bytes combined(ss_m.view().begin(), ss_m.view().end());
  combined.resize(combined.size() + 32, 0);
  combined.insert(combined.end(), ct.end() - 32, ct.end());
  combined.insert(combined.end(), keys[5].end() - 32, keys[5].end());
  for (std::uint8_t b : {0x5c, 0x2e, 0x2f, 0x2f, 0x5e, 0x5c}) combined.push_back(b);
  EXPECT_EQ(ts::to_hex(encs[5]->shared_secret.view()), ts::to_hex(vc::sha3_256(combined)));
}

VENLOX_ON_EACH_VECTOR_PATH(HpkeSealEach);

}  // namespace
