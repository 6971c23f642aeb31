// Every suite the library runs, the post-quantum ones included (they have no published
// vectors): two independent sides seal and open, derive and agree, and a flipped byte
// is refused with the exact error.
#include <gtest/gtest.h>

#include "grovekit/key_package.hpp"
#include "message_protection.hpp"
#include "memory_storage.hpp"

using namespace grovekit;
using grovekit::testing::MemoryStorage;

namespace {

// Takes the suites from the library's own table, so one newly marked as running is tested without
// a change here.
std::vector<Ciphersuite> running_suites() {
  std::vector<Ciphersuite> out;
  for (const auto& s : all_ciphersuites())
    if (s.runs) out.push_back(s.suite);
  return out;
}

class EverySuite : public ::testing::TestWithParam<Ciphersuite> {};

// Clones the secrets, which leaves the set usable for the later checks. The two members differ
// only in their own leaf index, as the context and the secrets must be equal for messages to open.
MessageSecrets secrets_of(const EpochSecretSet& set, const Bytes& context, LeafNodeIndex own) {
  return MessageSecrets{set.sender_data_secret.clone(), set.membership_key.clone(), set.confirmation_key.clone(),
                        context, SecretTree(set.encryption_secret.clone(), 3, own), std::nullopt};
}

TEST_P(EverySuite, KeyPackageBuildsChecksAndCarriesAUsableInitKey) {
  const Ciphersuite suite = GetParam();
  auto signer = generate_signature_key_pair(signature_scheme(suite)).value();
  const CredentialWithKey cred{Credential::basic({'b', ':', '1'}), signer.public_key()};
  MemoryStorage storage;
  auto built = build_key_package(suite, signer, cred, {}, storage);
  ASSERT_TRUE(built) << built.error().message();
  ASSERT_EQ(storage.key_packages.size(), 1u);
  EXPECT_EQ(built->reference.size(), suite_hash_length(suite));

  // The other side receives the key package from the wire and checks it.
  const Bytes wire = encode_mls_message({kMls10, built->key_package}).value();
  // The checks below work on a value decoded from bytes, so they also show that nothing the
  // signature or the reference covers is lost in encoding.
  Reader r(wire);
  auto received = decode_mls_message(r).value();
  auto checked = check_key_package(std::get<KeyPackage>(std::move(received.body)), kMls10);
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(key_package_reference(*checked).value(), built->reference);

  // It encrypts to the init key; the owner opens with the stored private key.
  const Bytes secret{1, 2, 3, 4};
  // The label and the context {9} must be the same when sealing and opening. The private key comes
  // from storage, which shows that the stored bundle belongs to the published init key.
  auto sealed = encrypt_with_label(suite, checked->tbs.init_key, "Welcome", Bytes{9}, secret).value();
  const auto& bundle = storage.key_packages.begin()->second;
  EXPECT_EQ(decrypt_with_label(suite, bundle.private_init_key, "Welcome", Bytes{9}, sealed).value(), secret);
  // The same ciphertext has just been opened, so the refusal can only come from this flipped bit.
  sealed.ciphertext[0] ^= 1;
  EXPECT_EQ(decrypt_with_label(suite, bundle.private_init_key, "Welcome", Bytes{9}, sealed).error(),
            CryptoError::HpkeDecryptionError);
}

TEST_P(EverySuite, TwoMembersAgreeOnTheEpochAndExchangeMessages) {
  const Ciphersuite suite = GetParam();
  const GroupContext gc{kMls10, suite, {'g'}, 4, Bytes(suite_hash_length(suite), 1), Bytes(suite_hash_length(suite), 2), {}};
  const Bytes context = encode_group_context(gc).value();
  // Runs the key schedule from fixed inputs as long as the suite's hash. The group context is
  // added before the epoch secrets are taken, so they depend on it.
  auto derive = [&] {
    const Secret init(Bytes(suite_hash_length(suite), 3));
    auto joiner = derive_joiner_secret(suite, init, Secret(Bytes(suite_hash_length(suite), 4)), context).value();
    auto ks = EpochKeySchedule::init(suite, joiner, zero_secret(suite)).value();
    EXPECT_TRUE(ks.add_context(context));
    return ks.epoch_secrets().value();
  };
  // Two separate runs stand for the two members, so a step that was not deterministic would show
  // up as a mismatch.
  const EpochSecretSet alice_set = derive(), bob_set = derive();
  EXPECT_EQ(alice_set.epoch_authenticator, bob_set.epoch_authenticator);
  EXPECT_EQ(derive_hpke_key_pair(suite, alice_set.external_secret)->public_key,
            derive_hpke_key_pair(suite, bob_set.external_secret)->public_key);

  auto alice = secrets_of(alice_set, context, 0);
  auto bob = secrets_of(bob_set, context, 1);
  auto signer = generate_signature_key_pair(signature_scheme(suite)).value();
  const SenderRatchetConfiguration config;
  // The signature covers the group context, so the check after opening needs the encoding of this
  // same gc.
  auto content = frame_and_sign_content(WireFormat::PrivateMessage, {'a', 'd'}, Sender::member(0),
                                        ApplicationData{{'h', 'i'}}, gc, signer)
                     .value();
  auto sealed = encrypt_private_message(content, suite, alice, 0).value();

  // A flipped ciphertext byte is refused and leaves Bob's ratchet where it was.
  PrivateMessage forged = sealed;
  // The change is made to a copy, so the intact message can still be opened afterwards.
  forged.ciphertext.back() ^= 1;
  auto refused = open_private_message(forged, suite, bob, config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "An error occurred during AEAD decryption.");

  auto opened = open_private_message(sealed, suite, bob, config);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(verify_content_signature(opened->content, ByteView(context), signature_scheme(suite), signer.public_key()));
  EXPECT_EQ(std::get<ApplicationData>(opened->content.content.body).data, (Bytes{'h', 'i'}));
  // Opening only returns the ratchet update, and this call puts it into effect. It follows the
  // signature check, and the replay below depends on it, because the used key is deleted only once
  // the update is applied.
  ASSERT_TRUE(bob.secret_tree.apply_ratchet_update(std::move(opened->update), config));
  // The same message a second time finds its key deleted.
  auto replay = open_private_message(sealed, suite, bob, config);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().message(), "The requested secret was deleted to preserve forward secrecy.");

  // The welcome key and nonce agree on both sides.
  auto a = derive_aead_key_and_nonce(suite, alice_set.exporter_secret.clone()).value();
  auto b = derive_aead_key_and_nonce(suite, bob_set.exporter_secret.clone()).value();
  auto ct = aead_seal(a.key, a.nonce, {}, Bytes{5, 6}).value();
  EXPECT_EQ(aead_open(b.key, b.nonce, {}, ct).value(), (Bytes{5, 6}));
}

// GoogleTest needs parameter names that are unique and made of letters, digits and underscores, so
// ciphersuite_name must keep to that for the running suites.
INSTANTIATE_TEST_SUITE_P(RunningSuites, EverySuite, ::testing::ValuesIn(running_suites()),
                         [](const auto& info) { return std::string(ciphersuite_name(info.param)); });

}  // namespace
