// Joining by welcome: which key package is used and when it is used up, the refusals of
// processing (cipher suites, sealed group secrets, PSK ids) and of staging (existing
// group, missing tree, own leaf, confirmation tag, path keys), and what each failure
// leaves in storage.
#include <fmt/format.h>

#include "key_package_store.hpp"
#include "grovekit/persistence.hpp"
#include "group_fixture.hpp"
#include "test_values.hpp"

using namespace grovekit;
using namespace grovekit::testing;

namespace {


// Counts the reads that reach the provider.
class CountingStorage : public MemoryStorage {
 public:
  // Goes up on each get, whether or not a row is found, so a failed lookup counts too.
  int reads = 0;
  std::expected<std::optional<Bytes>, StorageError> get(std::string_view label, ByteView key) override {
    ++reads;
    return MemoryStorage::get(label, key);
  }
};

// alice's group and bob, who holds one key package that alice adds.
struct Invitation {
  // The clients are held by pointer, so moving an Invitation out of invite() leaves each Client
  // and its storage at the same address.
  std::unique_ptr<Client> alice = Client::make(kSuite, "alice:1");
  std::unique_ptr<Client> bob = Client::make(kSuite, "bob:1");
  KeyPackage bob_kp;
  Bytes bob_ref;
  Welcome welcome;
};

// Runs the adding side from start to finish. alice creates the group alone, bob's key package goes
// into his own storage, and alice commits the add and takes in her own commit. On return her group
// is at the epoch the welcome leads to, so a test can compare a joined group with it directly.
// `config` shapes alice's group, and a test passes its own to process_welcome for bob.
Invitation invite(MlsGroupJoinConfig config = test_join_config(), KeyPackageOptions bob_options = {},
                  CommitOptions add = {}) {
  Invitation in;
  GroupCreateConfig create{kSuite, config, Bytes{'w', '1'}, {}, {}, {}};
  in.alice->group = create_group(in.alice->storage, in.alice->signer, in.alice->credential, create).value();
  in.bob_kp = build_key_package(kSuite, in.bob->signer, in.bob->credential, bob_options, in.bob->storage).value().key_package;
  in.bob_ref = key_package_reference(in.bob_kp).value();
  // The add joins whatever the caller put in `add`, so an option such as force_self_update applies
  // to the very commit that adds bob.
  add.own_proposals.push_back(AddProposal{in.bob_kp});
  auto messages = commit_and_stage(*in.alice, std::move(add));
  deliver(*in.alice, {}, messages);
  in.welcome = *messages.welcome;
  return in;
}

// value() throws when the read itself fails, so false means that no bundle is there and never that
// it could not be read.
bool key_package_stored(StorageProvider& storage, ByteView reference) {
  return read_key_package_bundle(storage, reference).value().has_value();
}

// Gives the encoding before it is sealed, so that a test can alter or extend the bytes and then
// hand them to welcome_sealing.
Bytes group_secrets_plaintext(const GroupSecrets& gs) {
  Bytes out;
  Writer w(out);
  write_group_secrets(w, gs);
  return out;
}

// Only the usage and the nonce length vary, so two ids made with the same arguments are equal. The
// default of 32 is the length expected under kSuite, and a test passes 31 to miss it by one.
PreSharedKeyId welcome_resumption_psk(ResumptionPskUsage usage, std::size_t nonce_length = 32) {
  PreSharedKeyId id;
  id.psk_type = PskType::Resumption;
  id.usage = usage;
  id.psk_group_id = Bytes{'g'};
  id.psk_epoch = 3;
  id.psk_nonce = Bytes(nonce_length, 7);
  return id;
}

// A welcome to bob whose single entry seals `plaintext` to his key package's init key.
Welcome welcome_sealing(const KeyPackage& kp, ByteView plaintext, Bytes encrypted_group_info = Bytes(48, 0x5a)) {
  // The group secrets are bound to the encrypted GroupInfo as their context, so the same bytes
  // must go into the seal and into the Welcome. The default GroupInfo is filler: the group secrets
  // open, but the step after them cannot. `kp` must be of kSuite, the suite used for sealing.
  auto sealed = encrypt_with_label(kSuite, kp.tbs.init_key, "Welcome", encrypted_group_info, plaintext).value();
  return Welcome{kSuite, {EncryptedGroupSecrets{key_package_reference(kp).value(), std::move(sealed)}},
                 encrypted_group_info};
}

// A welcome built by hand around `group_info` (its encoded bytes): a fixed joiner secret
// and no PSKs, the GroupInfo sealed under the welcome key that secret gives, and the group
// secrets sealed to the key package's init key. It hands a joiner what no committer of
// this library would send.
Welcome welcome_around(const KeyPackage& kp, ByteView group_info) {
  // The suite comes from the key package and not from the GroupInfo, so a GroupInfo of another
  // suite can be wrapped in a welcome that otherwise fits the joiner.
  const Ciphersuite suite = kp.tbs.cipher_suite;
  const Bytes joiner(suite_hash_length(suite), 0x42);
  // An empty PSK list still yields a PSK secret that enters the schedule. The joiner finds the
  // same empty list in the group secrets and so arrives at the same welcome secret and key.
  auto schedule = EpochKeySchedule::init(suite, Secret(joiner), compute_psk_secret(suite, {}).value()).value();
  const auto key = derive_aead_key_and_nonce(suite, schedule.welcome_secret().value()).value();
  // The GroupInfo has to be sealed first, because its ciphertext is the context for sealing the
  // group secrets in the next step.
  Bytes sealed_info = aead_seal(key.key, key.nonce, {}, group_info).value();
  return welcome_sealing(kp, group_secrets_plaintext(GroupSecrets{joiner, std::nullopt, {}}), std::move(sealed_info));
}

// The GroupInfo alice signs for the next epoch of a group she creates alone with these
// capabilities and group context extensions.
Bytes group_info_of_new_group(Ciphersuite suite, Capabilities capabilities, Extensions context_extensions) {
  // This alice lives only for the call. What survives is the encoded GroupInfo with her signature,
  // and since she is the only member, a joiner will not find a leaf of his own in its tree.
  auto alice = Client::make(suite, "alice:1");
  GroupCreateConfig create{suite, test_join_config(), Bytes{'h', '1'}, std::move(capabilities), {},
                           std::move(context_extensions)};
  alice->group = create_group(alice->storage, alice->signer, alice->credential, create).value();
  CommitOptions update;
  // There are no proposals to commit, so alice's own update is the whole content of the commit
  // that moves the group to its next epoch.
  update.force_self_update = true;
  update.create_group_info = true;
  auto messages = commit_and_stage(*alice, update);
  // The ASSERT macros return without a value and so cannot be used in this function. If the
  // GroupInfo is absent, this records the failure and value() below throws.
  EXPECT_TRUE(messages.group_info);
  return serialize_group_info(messages.group_info.value()).value();
}

// The default capabilities do not list this type, so whether a member supports it depends on the
// use of capabilities_with_private_extension.
constexpr std::uint16_t kPrivateExtension = 0xff00;

Capabilities capabilities_with_private_extension() {
  Capabilities caps = default_capabilities();
  caps.extensions.push_back(ExtensionType{kPrivateExtension});
  return caps;
}

// Equal epoch numbers alone would not show that two members share secrets, so the authenticators,
// which come from the epoch's key schedule, must match as well. The size check keeps two empty
// authenticators from passing as equal.
bool same_epoch(const MlsGroup& a, const MlsGroup& b) {
  return a.epoch() == b.epoch() && epoch_authenticator(a).view().size() > 0 &&
         std::ranges::equal(epoch_authenticator(a).view(), epoch_authenticator(b).view());
}

}  // namespace

TEST(WelcomeJoin, JoinsAndUsesTheKeyPackageUp) {
  Invitation in = invite();
  // Checked beforehand so that the row's absence after processing can be put down to
  // process_welcome.
  ASSERT_TRUE(key_package_stored(in.bob->storage, in.bob_ref));
  auto processed = process_welcome(in.bob->storage, test_join_config(), in.welcome);
  ASSERT_TRUE(processed) << processed.error().message();
  // The key package is gone before stage_welcome is called. A caller that drops the processed
  // welcome, or fails to stage it, cannot process the same welcome again.
  EXPECT_FALSE(key_package_stored(in.bob->storage, in.bob_ref));
  auto group = stage_welcome(std::move(*processed), in.bob->storage);
  ASSERT_TRUE(group) << group.error().message();
  EXPECT_TRUE(same_epoch(*group, *in.alice->group));
  // alice, who created the group, has leaf 0, and the first member added takes leaf 1.
  EXPECT_EQ(group->own_leaf_index, 1u);
  EXPECT_TRUE(group->message_secrets_store.message_secrets.added_at.has_value());
  // The stored group reloads to the same epoch, with the own leaf's key pair beside it.
  auto loaded = load_group(in.bob->storage, group->group_id()).value();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(same_epoch(*loaded, *in.alice->group));
  // A single pair is expected because alice's commit made no path, so bob learns no parent keys.
  // PathKeysPassOverBlankNodes shows the count rising to 3 when there is a path.
  EXPECT_EQ(read_epoch_key_pairs(in.bob->storage, group->group_id(), group->epoch(), 1).value().size(), 1u);
}

TEST(WelcomeJoin, TheOwnKeyPackageRowIsKeyedByItsReferenceRecord) {
  Invitation in = invite();
  std::string key = R"({"value":{"vec":[)";
  // Writes the bytes as decimal numbers with a comma before each but the first: a reference of the
  // bytes 1 and 255 would give {"value":{"vec":[1,255]}}. Stored rows are found by this exact
  // text, so a change in its spacing or number format would leave existing rows out of reach.
  for (std::size_t i = 0; i < in.bob_ref.size(); ++i) key += (i ? "," : "") + std::to_string(in.bob_ref[i]);
  key += "]}}";
  EXPECT_EQ(key_package_storage_key(in.bob_ref), key);
  const auto row = in.bob->storage.row(kKeyPackageLabel, key);
  ASSERT_TRUE(row);
  const std::string text(row->begin(), row->end());
  // The key values differ on every run, so field names and their nesting are compared instead. The
  // leading commas in the next two searches show that those fields follow another one.
  EXPECT_TRUE(text.starts_with(R"({"key_package":{"payload":)")) << text.substr(0, 40);
  EXPECT_NE(text.find(R"(,"private_init_key":{"vec":[)"), std::string::npos);
  EXPECT_NE(text.find(R"(,"private_encryption_key":{"key":{"vec":[)"), std::string::npos);
}

TEST(WelcomeJoin, AnUnsupportedSuiteIsRefusedBeforeStorageIsRead) {
  CountingStorage storage;
  // The entry and the GroupInfo are filler that could never be decrypted, which does not matter
  // because the suite is judged before they are used.
  const Welcome welcome{Ciphersuite::MLS_256_XWING_CHACHA20POLY1305_SHA256_Ed25519,
                        {EncryptedGroupSecrets{Bytes(32, 1), {Bytes(8, 2), Bytes(8, 3)}}}, Bytes(16, 4)};
  auto processed = process_welcome(storage, test_join_config(), welcome);
  ASSERT_FALSE(processed);
  EXPECT_EQ(processed.error().kind, WelcomeJoinError::UnsupportedCiphersuite);
  EXPECT_EQ(welcome_join_error_text(processed.error()),
            "Ciphersuite MLS_256_XWING_CHACHA20POLY1305_SHA256_Ed25519 of the group we are trying to join is not "
            "supported by the crypto provider.");
  EXPECT_EQ(storage.reads, 0);
}

TEST(WelcomeJoin, NoStoredKeyPackageLeavesStorageAsItWas) {
  Invitation in = invite();
  Welcome welcome = in.welcome;
  // The replacement has the length of a real reference, so the lookup misses because of its
  // content and not its size.
  welcome.secrets.at(0).new_member = Bytes(in.bob_ref.size(), 0xee);
  // A copy of the whole store, so the comparison at the end notices any row added, changed or
  // removed, bob's unused key package included.
  const auto rows_before = in.bob->storage.rows;
  auto processed = process_welcome(in.bob->storage, test_join_config(), welcome);
  ASSERT_FALSE(processed);
  EXPECT_EQ(processed.error().kind, WelcomeJoinError::NoMatchingKeyPackage);
  EXPECT_EQ(processed.error().message(), "No matching key package was found in the key store.");
  EXPECT_EQ(in.bob->storage.rows, rows_before);
}

TEST(WelcomeJoin, AnUnreadableStoredBundleIsAStorageErrorAndStays) {
  Invitation in = invite();
  // A lone digit is valid JSON but not the object a bundle is stored as, so the row is found and
  // then fails to decode. That must be told apart from a row that is absent, which gives
  // NoMatchingKeyPackage.
  const Bytes not_a_bundle{'1'};
  ASSERT_TRUE(in.bob->storage.put(kKeyPackageLabel, venlox::crypto::as_bytes(key_package_storage_key(in.bob_ref)),
                                  not_a_bundle));
  auto processed = process_welcome(in.bob->storage, test_join_config(), in.welcome);
  ASSERT_FALSE(processed);
  EXPECT_EQ(processed.error().kind, WelcomeJoinError::StorageError);
  EXPECT_EQ(processed.error().message(), "An error occurred when querying storage");
  // The row must still hold the same byte: processing neither deletes nor rewrites a bundle it
  // could not read.
  EXPECT_EQ(in.bob->storage.row(kKeyPackageLabel, key_package_storage_key(in.bob_ref)), not_a_bundle);
}

TEST(WelcomeJoin, PathKeysNeedBothLeavesInsideTheTree) {
  Invitation in = invite();
  const TreeDiff tree(in.alice->group->public_group.tree.tree);
  // Leaf indices start at 0, so leaf_count() is one past the last. With alice and bob in the tree
  // the valid leaves are 0 and 1, and the index passed here is 2. The secret has a proper length,
  // so the index is what gets refused.
  auto keys = derive_path_key_pairs(tree, kSuite, Secret(Bytes(32, 1)), tree.leaf_count(), 0);
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().message(), "The tree is malformed.");
}

TEST(WelcomeJoin, AnUnknownFirstEntryIsPassedOver) {
  Invitation in = invite();
  Welcome welcome = in.welcome;
  // An entry for somebody else's key package, whose secrets bob could never open, comes first.
  EncryptedGroupSecrets stranger = welcome.secrets.at(0);
  stranger.new_member = Bytes(in.bob_ref.size(), 0x11);
  stranger.encrypted_group_secrets.ciphertext.at(0) ^= 1;
  // bob's own entry moves to index 1, so joining works only if the entry is picked by its
  // reference and not by its position.
  welcome.secrets.insert(welcome.secrets.begin(), stranger);
  auto group = join_from_welcome(in.bob->storage, welcome, test_join_config());
  ASSERT_TRUE(group) << group.error().message();
  EXPECT_TRUE(same_epoch(*group, *in.alice->group));
}

// Crosses the kind of key package with the outcome of the join. Whether the package remains
// depends on the last resort mark alone: a normal one is gone even when the join fails, and a last
// resort one remains even when it succeeds.
TEST(WelcomeJoin, OnlyALastResortKeyPackageOutlivesItsWelcome) {
  struct Case {
    const char* name;
    bool last_resort;
    bool fails_later;
  };
  for (const Case& c : {Case{"normal, joined", false, false}, Case{"normal, failed", false, true},
                        Case{"last resort, joined", true, false}, Case{"last resort, failed", true, true}}) {
    SCOPED_TRACE(c.name);
    KeyPackageOptions options;
    options.last_resort = c.last_resort;
    Invitation in = invite(test_join_config(), options);
    Welcome welcome = in.welcome;
    // The encrypted GroupInfo is the context the group secrets are sealed under.
    if (c.fails_later) welcome.encrypted_group_info.back() ^= 1;
    auto group = join_from_welcome(in.bob->storage, welcome, test_join_config());
    if (c.fails_later) {
      ASSERT_FALSE(group);
      // The failure shows up at the group secrets, although the GroupInfo is what was changed,
      // because the secrets no longer open under the altered context.
      EXPECT_EQ(group.error().kind, WelcomeJoinError::GroupSecretsDecryption);
      EXPECT_EQ(group.error().message(), "Decryption failed.");
    } else {
      ASSERT_TRUE(group) << group.error().message();
    }
    EXPECT_EQ(key_package_stored(in.bob->storage, in.bob_ref), c.last_resort);
  }
}

TEST(WelcomeJoin, WelcomesThatDoNotFitTheKeyPackageAreRefused) {
  struct Case {
    const char* name;
    std::function<void(Welcome&)> change;
    std::uint8_t kind;
    std::string text;
  };
  // The other suite in the first case is one the provider supports, so the refusal comes from
  // comparing it with the stored bundle and not from the earlier check for unsupported suites. The
  // other two cases flip one bit in each half of the sealed secrets, and both end in the same
  // error.
  const std::vector<Case> cases = {
      {"another running suite", [](Welcome& w) { w.cipher_suite = Ciphersuite::MLS_128_DHKEMX25519_CHACHA20POLY1305_SHA256_Ed25519; },
       WelcomeJoinError::CiphersuiteMismatch, "Ciphersuites in Welcome and key package bundle don't match."},
      {"sealed secrets changed", [](Welcome& w) { w.secrets.at(0).encrypted_group_secrets.ciphertext.at(3) ^= 1; },
       WelcomeJoinError::GroupSecretsDecryption, "Decryption failed."},
      {"KEM output changed", [](Welcome& w) { w.secrets.at(0).encrypted_group_secrets.kem_output.at(0) ^= 1; },
       WelcomeJoinError::GroupSecretsDecryption, "Decryption failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own invitation. A failed decryption already uses up a normal key
    // package, so a second case on the same storage would end in NoMatchingKeyPackage.
    Invitation in = invite();
    Welcome welcome = in.welcome;
    c.change(welcome);
    auto processed = process_welcome(in.bob->storage, test_join_config(), welcome);
    ASSERT_FALSE(processed);
    EXPECT_EQ(processed.error().kind, c.kind);
    EXPECT_EQ(processed.error().message(), c.text);
  }
}

TEST(WelcomeJoin, GroupSecretsAreDecodedStrictlyAndTheirPskIdsChecked) {
  auto bob = Client::make(kSuite, "bob:1");
  KeyPackageOptions last_resort;
  last_resort.last_resort = true;  // stays stored, so every case can use it
  const KeyPackage kp = build_key_package(kSuite, bob->signer, bob->credential, last_resort, bob->storage).value().key_package;
  const Bytes joiner(32, 9);
  const GroupSecrets plain{joiner, std::nullopt, {}};

  // Written field by field because write_group_secrets takes an optional path secret and has no
  // way to express a bad presence byte. The order is joiner secret, presence byte, path secret,
  // PSK list.
  Bytes presence_two;
  {
    Writer w(presence_two);
    w.vl_bytes(joiner);
    // Only 0 for absent and 1 for present are valid. The path secret and the empty list that
    // follow are well formed, so a decoder that took any nonzero byte as present would accept the
    // whole.
    w.u8(2);
    w.vl_bytes(Bytes(32, 1));
    write_vector(w, std::vector<PreSharedKeyId>{}, write_pre_shared_key_id);
  }
  Bytes trailing = group_secrets_plaintext(plain);
  trailing.push_back(0);
  const auto with_psks = [&](std::vector<PreSharedKeyId> psks) {
    return group_secrets_plaintext(GroupSecrets{joiner, std::nullopt, std::move(psks)});
  };
  using U = ResumptionPskUsage;
  struct Case {
    const char* name;
    Bytes plaintext;
    std::uint8_t kind;
    std::string text;
  };
  // GroupSecretsDecryption covers both opening and decoding, and the text tells them apart:
  // "Malformed." means that the seal opened and its content did not decode. None of the PSKs is in
  // bob's storage, so a complaint about usage or nonce also shows that the ids are checked before
  // the store is asked. The lone branch PSK passes those checks and fails at the lookup.
  const std::vector<Case> cases = {
      {"presence byte 2", presence_two, WelcomeJoinError::GroupSecretsDecryption, "Malformed."},
      {"one byte after the PSK list", trailing, WelcomeJoinError::GroupSecretsDecryption, "Malformed."},
      {"resumption PSK for the application", with_psks({welcome_resumption_psk(U::Application)}), WelcomeJoinError::Psk,
       "Usage mismatch. Expected either of `[Reinit, Branch]`, got `Application`."},
      {"two reinit PSKs", with_psks({welcome_resumption_psk(U::Reinit), welcome_resumption_psk(U::Reinit)}), WelcomeJoinError::Psk,
       "Usage duplicate. Found two resumption PSKs with usage `Reinit`."},
      {"branch after reinit", with_psks({welcome_resumption_psk(U::Reinit), welcome_resumption_psk(U::Branch)}), WelcomeJoinError::Psk,
       "Usage conflict. First found `Reinit`, now additionally found `Branch`."},
      {"short nonce", with_psks({welcome_resumption_psk(U::Branch, 31)}), WelcomeJoinError::Psk,
       "Nonce length mismatch. Expected either of `32`, got `31`."},
      {"resumption PSK of the group", with_psks({welcome_resumption_psk(U::Branch)}), WelcomeJoinError::Psk,
       "The PSK could not be found in the store."},
      // Well-formed secrets get as far as the GroupInfo, which these welcomes do not hold.
      {"well-formed", group_secrets_plaintext(plain), WelcomeJoinError::GroupInfoDecryption, "Decryption failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto processed = process_welcome(bob->storage, test_join_config(), welcome_sealing(kp, c.plaintext));
    ASSERT_FALSE(processed);
    EXPECT_EQ(processed.error().kind, c.kind);
    EXPECT_EQ(processed.error().message(), c.text);
  }
}

TEST(WelcomeJoin, ATreeOnlyBesideTheWelcomeMustBeHandedIn) {
  MlsGroupJoinConfig no_tree = test_join_config();
  // With this off, alice's GroupInfo carries no tree. Processing does not need one, so the lack of
  // it comes out only at staging.
  no_tree.use_ratchet_tree_extension = false;
  KeyPackageOptions last_resort;
  last_resort.last_resort = true;  // lets bob process the same welcome twice
  Invitation in = invite(no_tree, last_resort);
  auto processed = process_welcome(in.bob->storage, no_tree, in.welcome);
  ASSERT_TRUE(processed) << processed.error().message();
  auto group = stage_welcome(std::move(*processed), in.bob->storage);
  ASSERT_FALSE(group);
  EXPECT_EQ(group.error().kind, WelcomeJoinError::MissingRatchetTree);
  EXPECT_EQ(group.error().message(),
            "No ratchet tree available to build initial tree after receiving a Welcome message.");

  // The first result was moved into stage_welcome and cannot be staged again, so the welcome is
  // processed anew before the tree is handed in.
  processed = process_welcome(in.bob->storage, no_tree, in.welcome);
  ASSERT_TRUE(processed) << processed.error().message();
  // alice is at the epoch of the welcome and has not moved on, so her current tree is the one the
  // GroupInfo describes.
  const NodeVector tree = TreeDiff(in.alice->group->public_group.tree.tree).export_ratchet_tree();
  group = stage_welcome(std::move(*processed), in.bob->storage, tree);
  ASSERT_TRUE(group) << group.error().message();
  EXPECT_TRUE(same_epoch(*group, *in.alice->group));
}

TEST(WelcomeJoin, AnExistingGroupIsFoundBeforeTheTreeIsLookedAt) {
  Invitation in = invite();
  // Puts a complete group with the same id into bob's storage. It is alice's copy, but the id is
  // enough for it to count as existing.
  ASSERT_TRUE(store_group(in.bob->storage, *in.alice->group));
  auto processed = process_welcome(in.bob->storage, test_join_config(), in.welcome);
  ASSERT_TRUE(processed) << processed.error().message();
  // With the tree removed, staging has two reasons to fail, and the error it returns shows which
  // check runs first. The edit has no bearing on the result, because the existing group is noticed
  // before the GroupInfo's content matters.
  std::erase_if(processed->group_info.extensions,
                [](const Extension& e) { return e.extension_type.code == ExtensionType::kRatchetTree; });
  auto group = stage_welcome(std::move(*processed), in.bob->storage);
  ASSERT_FALSE(group);
  EXPECT_EQ(group.error().kind, WelcomeJoinError::GroupAlreadyExists);
  EXPECT_EQ(group.error().message(), "A group with this [`GroupId`] already exists.");
}

// Rows of a group whose earlier write stopped part way (no "GroupState" row) make no
// stored group, so they do not stop the join, which writes the whole group over them.
TEST(WelcomeJoin, RowsOfAnIncompleteGroupDoNotCountAsAStoredGroup) {
  Invitation in = invite();
  ASSERT_TRUE(store_group(in.bob->storage, *in.alice->group));
  const Bytes id = in.alice->group->group_id();
  ASSERT_TRUE(in.bob->storage.remove("GroupState", venlox::crypto::as_bytes(group_key_text(id))));
  // Makes sure that the other rows are really still there, so that the join below meets leftovers
  // and not an empty store.
  ASSERT_TRUE(read_group_context(in.bob->storage, id).value());
  auto group = join_from_welcome(in.bob->storage, in.welcome, test_join_config());
  ASSERT_TRUE(group) << group.error().message();
  auto loaded = load_group(in.bob->storage, id).value();
  ASSERT_TRUE(loaded);
  // The leftover rows came from alice's group, whose own leaf is 0. Reading back 1 shows that
  // bob's group replaced them.
  EXPECT_EQ(loaded->own_leaf_index, 1u);
  EXPECT_TRUE(same_epoch(*loaded, *in.alice->group));
}

TEST(WelcomeJoin, ATreeWithoutTheOwnSignatureKeyIsMalformed) {
  // alice first adds carol and publishes that epoch's GroupInfo, whose tree bob is not in.
  auto carol = Client::make(kSuite, "carol:1");
  CommitOptions add_carol;
  add_carol.own_proposals.push_back(AddProposal{carol->key_package(kSuite)});
  add_carol.create_group_info = true;
  // Used without invite() just for its two clients. The group needs a commit before the one that
  // adds bob, so the steps are done by hand and the other fields stay empty.
  Invitation in;
  GroupCreateConfig create{kSuite, test_join_config(), Bytes{'w', '2'}, {}, {}, {}};
  in.alice->group = create_group(in.alice->storage, in.alice->signer, in.alice->credential, create).value();
  auto first = commit_and_stage(*in.alice, add_carol);
  deliver(*in.alice, {}, first);
  ASSERT_TRUE(first.group_info);
  CommitOptions add_bob;
  add_bob.own_proposals.push_back(AddProposal{in.bob->key_package(kSuite)});
  auto second = commit_and_stage(*in.alice, add_bob);
  deliver(*in.alice, {}, second);

  auto processed = process_welcome(in.bob->storage, test_join_config(), *second.welcome);
  ASSERT_TRUE(processed) << processed.error().message();
  // bob opened a genuine welcome, and the GroupInfo put in its place is also genuine and signed by
  // alice, but for the epoch before he was added. Its signature and tree agree with each other, so
  // what fails is the search for bob's leaf.
  processed->group_info = *first.group_info;
  auto group = stage_welcome(std::move(*processed), in.bob->storage);
  ASSERT_FALSE(group);
  EXPECT_EQ(group.error().kind, WelcomeJoinError::Tree);
  EXPECT_EQ(group.error().message(), "The tree is malformed.");
}

TEST(WelcomeJoin, TheConfirmationTagIsCheckedAfterTheSignature) {
  struct Case {
    const char* name;
    bool re_sign;
    std::uint8_t kind;
    std::string text;
  };
  for (const Case& c : {Case{"not re-signed", false, WelcomeJoinError::PublicGroup, "The signature on the GroupInfo is not valid."},
                        Case{"re-signed", true, WelcomeJoinError::ConfirmationTagMismatch,
                             "The computed confirmation tag does not match the expected one."}}) {
    SCOPED_TRACE(c.name);
    Invitation in = invite();
    auto processed = process_welcome(in.bob->storage, test_join_config(), in.welcome);
    ASSERT_TRUE(processed) << processed.error().message();
    GroupInfo& info = processed->group_info;
    info.confirmation_tag.at(5) ^= 0x40;
    // Clears the kept signed bytes so that the signature is judged against the changed tag and not
    // against the encoding from before the change.
    info.tbs_bytes.reset();
    // Signing again with alice's own key makes the signature valid for the wrong tag, which leaves
    // the comparison with the computed tag as the check that can catch it. Without this step the
    // signature check stops the join first.
    if (c.re_sign) info = sign_group_info(std::move(info), in.alice->signer).value();
    auto group = stage_welcome(std::move(*processed), in.bob->storage);
    ASSERT_FALSE(group);
    EXPECT_EQ(group.error().kind, c.kind);
    EXPECT_EQ(group.error().message(), c.text);
  }
}

TEST(WelcomeJoin, APathSecretThatDoesNotFitTheTreeIsRefused) {
  CommitOptions with_path;
  // The update gives the commit a path, and with it the welcome a path secret for bob. A plain add
  // has none, and there would be nothing to replace below.
  with_path.force_self_update = true;
  Invitation in = invite(test_join_config(), {}, with_path);
  auto processed = process_welcome(in.bob->storage, test_join_config(), in.welcome);
  ASSERT_TRUE(processed) << processed.error().message();
  ASSERT_TRUE(processed->path_secret);
  // The length is right and only the value is wrong, so keys are derived as usual and the mismatch
  // appears when they are compared with the public keys in the tree.
  processed->path_secret = Secret(Bytes(suite_hash_length(kSuite), 3));
  auto group = stage_welcome(std::move(*processed), in.bob->storage);
  ASSERT_FALSE(group);
  EXPECT_EQ(group.error().kind, WelcomeJoinError::Tree);
  EXPECT_EQ(group.error().message(), "The derived public key doesn't match the one in the tree.");
}

TEST(WelcomeJoin, AFailedGroupWriteKeepsOnlyTheKeyPairsAndTheDeletion) {
  Invitation in = invite();
  auto processed = process_welcome(in.bob->storage, test_join_config(), in.welcome);
  ASSERT_TRUE(processed) << processed.error().message();
  // Both values are copied now because `processed` is moved into stage_welcome, and they are
  // needed afterwards to look up what was left behind.
  const Bytes group_id = processed->group_info.group_context.group_id;
  const std::uint64_t epoch = processed->group_info.group_context.epoch;
  in.bob->storage.fail_put_after = 1;  // the key pairs go in, the group's first row does not
  auto group = stage_welcome(std::move(*processed), in.bob->storage);
  in.bob->storage.fail_put_after.reset();
  ASSERT_FALSE(group);
  EXPECT_EQ(group.error().kind, WelcomeJoinError::StorageError);
  EXPECT_EQ(group.error().message(), "An error occurred when querying storage");
  // Nothing is rolled back: the pairs written before the failure stay, and the key package deleted
  // during processing does not come back.
  EXPECT_EQ(read_epoch_key_pairs(in.bob->storage, group_id, epoch, 1).value().size(), 1u);
  EXPECT_FALSE(read_group_context(in.bob->storage, group_id).value());
  EXPECT_FALSE(key_package_stored(in.bob->storage, in.bob_ref));
}

TEST(WelcomeJoin, ErrorKindsKeepTheirPlaceAndText) {
  using W = WelcomeJoinError;
  // The kinds are given as numbers and not by name, so renumbering one makes a text turn up under
  // the wrong number and fails the test.
  const std::pair<std::uint8_t, std::string> fixed[] = {
      {1, "Private part of `init_key` not found in key store."},
      {8, "The signature on the GroupInfo is not valid."},
      {9, "We don't support the version of the group we are trying to join."},
      {10, "We don't support all capabilities of the group."},
      {12, "Sender not found in tree."},
      {13, "Not a Welcome message."},
      {14, "Malformed Welcome message."},
      {15, "Could not decrypt the Welcome message."},
      {16, "Unsupported extensions found in the GroupContext or KeyPackage of another member."},
      {18, "No matching encryption key was found in the key store."},
  };
  // The cast makes a failure print the kind as a number, since a std::uint8_t would be streamed as
  // a character.
  for (const auto& [kind, text] : fixed) EXPECT_EQ(welcome_join_error_text(W::of(kind)), text) << int(kind);
  // Wrapping kinds show the wrapped error's own text.
  EXPECT_EQ(welcome_join_error_text(W::wrap(W::GroupInfoDecryption, WelcomeDecryptError::of(WelcomeDecryptError::Malformed))),
            "Malformed.");
  EXPECT_EQ(welcome_join_error_text(W::wrap(W::PublicGroup, PublicGroupFromExternalError::of(
                                                                PublicGroupFromExternalError::TreeHashMismatch))),
            "The computed tree hash does not match the one in the GroupInfo.");
  EXPECT_EQ(W::KeySchedule, 25);
}

// Welcomes no committer of this library sends: each is built by hand around a GroupInfo
// alice signed, so only the joiner's own checks stand in the way.
TEST(WelcomeJoin, HandBuiltWelcomesMeetTheJoinersOwnChecks) {
  const auto required = [] {
    RequiredCapabilitiesExtension rc;
    rc.extension_types.push_back(ExtensionType{kPrivateExtension});
    return make_required_capabilities_extension(rc);
  };
  // alice lists the extension in her own capabilities because she too has to meet what her group
  // requires.
  const Bytes requiring = group_info_of_new_group(kSuite, capabilities_with_private_extension(), {required()});
  // Here the extension itself sits in the group context and no required capabilities name it, so a
  // different check has to notice that bob lacks it.
  const Bytes carrying = group_info_of_new_group(kSuite, capabilities_with_private_extension(),
                                                 {Extension{{kPrivateExtension}, Bytes{'x'}}});
  const Bytes other_suite = group_info_of_new_group(Ciphersuite::MLS_128_DHKEMX25519_CHACHA20POLY1305_SHA256_Ed25519,
                                                    default_capabilities(), {});
  Bytes trailing = carrying;
  trailing.push_back(0);
  const std::string not_in_tree = "The tree is malformed.";
  struct Case {
    const char* name;
    Bytes group_info;
    bool bob_lists_private_extension;
    std::optional<std::uint8_t> processing_kind;  // none: processing succeeds
    // Looked at only when processing succeeds. Rows that fail in processing put 0 here.
    std::uint8_t staging_kind;
    std::string text;
  };
  using W = WelcomeJoinError;
  // The first and third rows show where each check sits: a required extension bob lacks is refused
  // while processing, and an unsupported one in the context only while staging. The row with
  // another suite has a Welcome that matches bob's key package, so the mismatch is found in the
  // GroupInfo inside it.
  const std::vector<Case> cases = {
      {"required extension bob lacks", requiring, false, W::LeafNodeValidation, 0,
       LeafNodeCheckError::of(LeafNodeCheckError::UnsupportedExtensions).message()},
      // Past every check of bob's own; he is not in alice's tree, so staging stops at his leaf.
      {"required extension bob lists", requiring, true, std::nullopt, W::Tree, not_in_tree},
      {"context extension bob lacks", carrying, false, std::nullopt, W::UnsupportedExtensions,
       "Unsupported extensions found in the GroupContext or KeyPackage of another member."},
      {"context extension bob lists", carrying, true, std::nullopt, W::Tree, not_in_tree},
      {"group of another suite", other_suite, false, W::CiphersuiteMismatch, 0,
       "Ciphersuites in Welcome and key package bundle don't match."},
      {"GroupInfo with a byte after it", trailing, false, W::GroupInfoDecryption, 0, "Malformed."},
      {"no GroupInfo at all", Bytes{1, 2, 3}, false, W::GroupInfoDecryption, 0, "Malformed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh bob for each row, because his key package is a normal one and lasts for one welcome.
    auto bob = Client::make(kSuite, "bob:1");
    KeyPackageOptions options;
    if (c.bob_lists_private_extension) options.leaf_capabilities = capabilities_with_private_extension();
    const KeyPackage kp = build_key_package(kSuite, bob->signer, bob->credential, options, bob->storage).value().key_package;
    auto processed = process_welcome(bob->storage, test_join_config(), welcome_around(kp, c.group_info));
    if (c.processing_kind) {
      ASSERT_FALSE(processed);
      EXPECT_EQ(processed.error().kind, *c.processing_kind);
      EXPECT_EQ(processed.error().message(), c.text);
      continue;
    }
    ASSERT_TRUE(processed) << processed.error().message();
    auto group = stage_welcome(std::move(*processed), bob->storage);
    ASSERT_FALSE(group);
    EXPECT_EQ(group.error().kind, c.staging_kind);
    EXPECT_EQ(group.error().message(), c.text);
  }
}

// The stored row names a key package whose own reference no entry of the welcome carries.
TEST(WelcomeJoin, ABundleUnderAForeignReferenceFindsNoJoinerSecret) {
  Invitation in = invite();
  const Bytes foreign(in.bob_ref.size(), 0x33);
  auto bundle = read_key_package_bundle(in.bob->storage, in.bob_ref).value();
  ASSERT_TRUE(bundle);
  // Moves the bundle to another reference, and the welcome's entry is renamed to match. The first
  // lookup, by the entry's reference, therefore succeeds, while the reference computed from the
  // key package itself is still bob_ref.
  ASSERT_TRUE(write_key_package_bundle(in.bob->storage, foreign, *bundle));
  ASSERT_TRUE(delete_key_package_bundle(in.bob->storage, in.bob_ref));
  Welcome welcome = in.welcome;
  welcome.secrets.at(0).new_member = foreign;
  auto processed = process_welcome(in.bob->storage, test_join_config(), welcome);
  ASSERT_FALSE(processed);
  // This differs from NoMatchingKeyPackage: a bundle was found, but the entry to decrypt is then
  // searched by the key package's own reference, which the welcome no longer contains.
  EXPECT_EQ(processed.error().kind, WelcomeJoinError::JoinerSecretNotFound);
  EXPECT_EQ(processed.error().message(), "No joiner secret found in the Welcome message.");
}

// bob joins beside an empty subtree, so the committer's path leaves the node above that
// subtree blank: bob's keys pass over it without using up a path secret, and every node
// above it still matches the tree.
TEST(WelcomeJoin, PathKeysPassOverBlankNodes) {
  auto alice = Client::make(kSuite, "alice:1");
  GroupCreateConfig create{kSuite, test_join_config(), Bytes{'w', '3'}, {}, {}, {}};
  alice->group = create_group(alice->storage, alice->signer, alice->credential, create).value();
  std::vector<std::unique_ptr<Client>> others;
  CommitOptions add;
  // They take leaves 1 to 4 in this order. carol at leaf 4 matters most: five leaves need a tree
  // eight wide, and because she stays, the tree does not shrink when the others leave.
  for (const char* name : {"x:1", "y:1", "z:1", "carol:1"}) {
    others.push_back(Client::make(kSuite, name));
    add.own_proposals.push_back(AddProposal{others.back()->key_package(kSuite)});
  }
  deliver(*alice, {}, commit_and_stage(*alice, add));
  CommitOptions remove;
  // Empties leaves 1 to 3, which leaves alice at 0 and carol at 4. bob then fills the leftmost
  // gap, leaf 1, and leaves 2 and 3 stay empty beside him.
  for (LeafNodeIndex leaf : {1u, 2u, 3u}) remove.own_proposals.push_back(RemoveProposal{leaf});
  deliver(*alice, {}, commit_and_stage(*alice, remove));

  auto bob = Client::make(kSuite, "bob:1");
  CommitOptions add_bob;
  add_bob.own_proposals.push_back(AddProposal{bob->key_package(kSuite)});
  // Without an update there would be no path, so no new parent keys for bob to derive and no blank
  // node to pass over.
  add_bob.force_self_update = true;
  auto messages = commit_and_stage(*alice, add_bob);
  deliver(*alice, {}, messages);

  // bob sits at leaf 1; above him the parents of leaves 0-1, of leaves 0-3 and the root.
  const TreeDiff tree(alice->group->public_group.tree.tree);
  const auto path = direct_path(1, tree.size());
  // Eight leaves make three levels of parents above each leaf. If the tree had shrunk to four
  // leaves, the path would have two nodes and the test would miss its case.
  ASSERT_EQ(path.size(), 3u);
  ASSERT_TRUE(tree.parent(path[0]));
  // This node's other child covers leaves 2 and 3, where nobody sits to receive a secret, so
  // alice's path skips it. If bob used up a path secret here, his key for the root would come out
  // one step too far and not match the tree.
  ASSERT_FALSE(tree.parent(path[1]));
  ASSERT_TRUE(tree.parent(path[2]));

  auto group = join_from_welcome(bob->storage, *messages.welcome, test_join_config());
  ASSERT_TRUE(group) << group.error().message();
  EXPECT_EQ(group->own_leaf_index, 1u);
  EXPECT_TRUE(same_epoch(*group, *alice->group));
  // The own leaf's pair and those of the two non-blank parents.
  EXPECT_EQ(read_epoch_key_pairs(bob->storage, group->group_id(), group->epoch(), 1).value().size(), 3u);
}
