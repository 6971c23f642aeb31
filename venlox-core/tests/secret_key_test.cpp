// The Secret Key text: how a typed key is normalised, what a generated key looks like, and
// the wrap of the identity seed under it.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "venlox/api/codec.hpp"
#include "venlox/core/secret_key.hpp"
#include "venlox/crypto/aead.hpp"

namespace {

using namespace venlox::core;
namespace crypto = venlox::crypto;

constexpr std::string_view kCanonical = "A3-0123A-BCDEF-GHJKM-NPQRS-TVWXY-Z9876";
constexpr std::string_view kSymbols = "0123ABCDEFGHJKMNPQRSTVWXYZ9876";

TEST(SecretKeyNormalise, TypingVariantsGiveTheCanonicalSymbols) {
  const std::string variants[] = {
      std::string(kCanonical),
      "a3-0123a-bcdef-ghjkm-npqrs-tvwxy-z9876",
      " A3 - 0123A-BCDEF\n-GHJKM-\tNPQRS-TVWXY-Z9876\r\n",
      "A3-0123ABCDEF-GHJKM-NPQRSTVWXY-Z9876",             // dashes missing between groups
      "A3-0123A--BCDEF-GHJKM-NPQRS-TVWXY-Z9876-",         // doubled and trailing dashes
      "A3-0123A\u00a0BCDEF-GHJKM-NPQRS-TVWXY-Z9876",      // no-break space instead of a dash
      "A3-0123A-BCDEF-GHJKM-NPQRS-TVWXY-Z9876\u2003\u3000",  // em space, ideographic space
  };
  for (const auto& typed : variants) {
    auto normalized = normalize_secret_key(typed);
    ASSERT_TRUE(normalized) << typed << ": " << normalized.error().display();
    EXPECT_EQ(normalized->view(), kSymbols) << typed;
  }
}

TEST(SecretKeyNormalise, UpperCasingIsTheFullUnicodeMapping) {
  // "ß" upper-cases to "SS" and the ligature "ﬀ" to "FF": two symbols each.
  auto sharp_s = normalize_secret_key("A3-0123A-BCDEF-GHJKM-NPQRS-TVWXY-Z98\u00df");
  ASSERT_TRUE(sharp_s) << sharp_s.error().display();
  EXPECT_EQ(sharp_s->view(), "0123ABCDEFGHJKMNPQRSTVWXYZ98SS");
  auto ligature = normalize_secret_key("a3-\ufb000123-BCDEF-GHJKM-NPQRS-TVWXY-Z987");
  ASSERT_TRUE(ligature) << ligature.error().display();
  EXPECT_EQ(ligature->view(), "FF0123BCDEFGHJKMNPQRSTVWXYZ987");
}

TEST(SecretKeyNormalise, RefusalsNameWhatIsWrong) {
  struct Case {
    std::string typed;
    std::string error;
  };
  const Case cases[] = {
      {"A30123A-BCDEF-GHJKM-NPQRS-TVWXY-Z9876", "Crypto error: Secret Key must start with \"A3-\""},
      {"", "Crypto error: Secret Key must start with \"A3-\""},
      {"B3-0123A-BCDEF-GHJKM-NPQRS-TVWXY-Z9876", "Crypto error: Secret Key must start with \"A3-\""},
      {"A3-0123A-BCDEF-GHJKM-NPQRS-TVWXY-Z987",
       "Crypto error: Secret Key must contain exactly 30 alphanumeric characters (got 29)"},
      {"A3-0123A-BCDEF-GHJKM-NPQRS-TVWXY-Z98765",
       "Crypto error: Secret Key must contain exactly 30 alphanumeric characters (got 31)"},
      {"A3-0123A-BCDEF-GHOKM-NPQRS-TVWXY-Z9876", "Crypto error: Secret Key contains invalid character 'O'"},
      // Look-alikes are refused, in lower case too (reported upper-cased).
      {"A3-0123A-BCDEF-GHJKM-NPQRS-TVWXY-Z987l", "Crypto error: Secret Key contains invalid character 'L'"},
      {"A3-0123A-BCDEF-GHJKM-NPQRS-TVWXY-Z987i", "Crypto error: Secret Key contains invalid character 'I'"},
      {"A3-0123A-BCDEF-GHJKM-NPQRS-TVWXY-Z987U", "Crypto error: Secret Key contains invalid character 'U'"},
      {"A3-0123A-BCDEF-GHJKM-NPQRS-TVWXY-Z98_7", "Crypto error: Secret Key contains invalid character '_'"},
      // The count is of bytes after upper-casing: "é" is "É", two bytes.
      {"A3-0123A-BCDEF-GHJKM-NPQRS-TVWXY-Z987\u00e9",
       "Crypto error: Secret Key must contain exactly 30 alphanumeric characters (got 31)"},
      {"A3-0123A-BCDEF-GHJKM-NPQRS-TVWXY-Z98\u00e9",
       "Crypto error: Secret Key contains invalid character '\u00c9'"},
  };
  for (const auto& c : cases) {
    auto normalized = normalize_secret_key(c.typed);
    ASSERT_FALSE(normalized) << c.typed << " normalised to " << normalized->view();
    EXPECT_EQ(normalized.error().display(), c.error) << c.typed;
  }
}

TEST(SecretKeyGenerate, HasTheDisplayFormAndNormalisesToItsSymbols) {
  std::set<std::string> seen;
  for (int round = 0; round < 200; ++round) {
    auto key = generate_secret_key();
    ASSERT_TRUE(key) << key.error().display();
    const std::string text(key->view());
    ASSERT_EQ(text.size(), 38u) << text;
    EXPECT_TRUE(text.starts_with("A3")) << text;
    std::string symbols;
    for (std::size_t i = 2; i < text.size(); ++i) {
      if (i % 6 == 2) {
        EXPECT_EQ(text[i], '-') << text << " at " << i;
      } else {
        EXPECT_NE(kSecretKeyAlphabet.find(text[i]), std::string_view::npos) << text << " at " << i;
        symbols += text[i];
      }
    }
    auto normalized = normalize_secret_key(text);
    ASSERT_TRUE(normalized) << text << ": " << normalized.error().display();
    EXPECT_EQ(normalized->view(), symbols);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 200u) << "150 random bits never repeat in 200 draws";
}

// Expected values computed independently (HKDF-SHA256 and AES-256-GCM of another library).
TEST(AccountKeyWrap, DerivesAndSealsAsTheStandardConstructions) {
  crypto::Bytes salt(32);
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i + 1);
  crypto::Bytes nonce(12);
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xa0 + i);
  const crypto::Bytes seed(32, 0x42);

  auto normalized = normalize_secret_key("A3-01234-56789-ABCDE-FGHJK-MNPQR-STVWX");
  ASSERT_TRUE(normalized);
  const auto wrap_key = derive_account_key_wrap_key(*normalized, salt);
  EXPECT_EQ(venlox::api::hex_encode(wrap_key.view()),
            "ba6d2e71272c51210cb9326d3d5153eb55265f04fe91ed21e90b4e63993f7a32");

  auto sealed = seal_account_key(wrap_key, nonce, seed);
  ASSERT_TRUE(sealed) << sealed.error().display();
  EXPECT_EQ(venlox::api::hex_encode(*sealed),
            "a80946208cd4b7deade28648c65d6f1a9f02f43cc472202c5151fa4d370c9f01"
            "8586d2e38665ac4255812a8c00b00609");

  // Another salt is another key.
  salt[0] ^= 1;
  EXPECT_NE(venlox::api::hex_encode(derive_account_key_wrap_key(*normalized, salt).view()),
            venlox::api::hex_encode(wrap_key.view()));
}

TEST(AccountKeyWrap, ANonceOfTheWrongSizeFailsTheSeal) {
  auto normalized = normalize_secret_key("A3-01234-56789-ABCDE-FGHJK-MNPQR-STVWX");
  ASSERT_TRUE(normalized);
  const auto wrap_key = derive_account_key_wrap_key(*normalized, crypto::Bytes(32, 1));
  auto sealed = seal_account_key(wrap_key, crypto::Bytes(11, 0), crypto::Bytes(32, 2));
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().display(), "Crypto error: aes-256-gcm encrypt: InvalidLength");
}

}  // namespace
