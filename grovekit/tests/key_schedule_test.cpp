/*
 * Compares the key schedule, the PSK secret and the transcript hashes with JSON test vectors, then
 * pins the behaviour around them with small cases of its own. For each epoch the schedule turns
 * the previous init secret and the commit secret into a joiner secret, mixes in the PSK secret,
 * gives out the welcome secret, takes the group context and then yields the epoch's secrets. These
 * steps work only in that order, and the next epoch starts from the init secret of the last. The
 * remaining tests cover PSK order, limits and lookup, and content that is not a commit.
 */
#include <gtest/gtest.h>

#include "grovekit/key_schedule.hpp"
#include "mls_vectors.hpp"
#include "test_values.hpp"

using namespace grovekit;
using namespace grovekit::testing;

namespace {


// A storage that holds a single PSK, the bytes 9 9 under id 1. Writing a key package reports
// success and keeps nothing.
class NoStorage : public StorageProvider {
 public:
  std::expected<void, StorageError> write_key_package(ByteView, const KeyPackageBundle&) override { return {}; }
  std::expected<std::optional<Secret>, StorageError> read_psk(const PreSharedKeyId& id) override {
    if (id.psk_id == Bytes{1}) return std::optional<Secret>(Secret(Bytes{9, 9}));
    // An unknown id is a successful read that found nothing, not a storage error; load_psks has to
    // turn it into its own error.
    return std::optional<Secret>{};
  }
};

}  // namespace

TEST(MlsVectors, KeySchedule) {
  EXPECT_TRUE(run_vector_file("key-schedule.json", [](const nlohmann::json& c, FileTally& t) {
    const auto suite = suite_of(c);
    Secret init(hex_field(c, "initial_init_secret"));
    // The vectors give no epoch number that is read here. It is counted from 0 and goes into the
    // group context, so a wrong count would already show in the comparison with group_context.
    std::uint64_t epoch = 0;
    for (const auto& e : c.at("epochs")) {
      GroupContext gc{kMls10, suite, hex_field(c, "group_id"), epoch, hex_field(e, "tree_hash"),
                      hex_field(e, "confirmed_transcript_hash"), {}};
      const Bytes context = encode_group_context(gc).value();
      auto joiner = derive_joiner_secret(suite, init, Secret(hex_field(e, "commit_secret")), context).value();
      auto schedule = EpochKeySchedule::init(suite, joiner, Secret(hex_field(e, "psk_secret"))).value();
      // Has to be asked for before the context is added; afterwards the schedule refuses it.
      auto welcome = schedule.welcome_secret().value();
      schedule.add_context(context).value();
      auto secrets = schedule.epoch_secrets().value();
      const auto exporter = e.at("exporter");
      auto exported = mls_export_secret(suite, secrets.exporter_secret, exporter.at("label").get<std::string>(),
                                        hex_field(exporter, "context"), exporter.at("length").get<std::size_t>());
      auto external = derive_hpke_key_pair(suite, secrets.external_secret);
      // The results that may have failed are tested just before they are read: exported ahead of
      // its value, external ahead of its public key. Keep that order when adding a comparison.
      const bool ok = context == hex_field(e, "group_context") && bytes_of(joiner) == hex_field(e, "joiner_secret") &&
                      bytes_of(welcome) == hex_field(e, "welcome_secret") &&
                      bytes_of(secrets.init_secret) == hex_field(e, "init_secret") &&
                      bytes_of(secrets.sender_data_secret) == hex_field(e, "sender_data_secret") &&
                      bytes_of(secrets.encryption_secret) == hex_field(e, "encryption_secret") &&
                      bytes_of(secrets.exporter_secret) == hex_field(e, "exporter_secret") &&
                      bytes_of(secrets.epoch_authenticator) == hex_field(e, "epoch_authenticator") &&
                      bytes_of(secrets.external_secret) == hex_field(e, "external_secret") &&
                      bytes_of(secrets.confirmation_key) == hex_field(e, "confirmation_key") &&
                      bytes_of(secrets.membership_key) == hex_field(e, "membership_key") &&
                      bytes_of(secrets.resumption_psk) == hex_field(e, "resumption_psk") && exported &&
                      bytes_of(*exported) == hex_field(exporter, "secret") && external &&
                      external->public_key == hex_field(e, "external_pub");
      t.check(ok, "epoch " + std::to_string(epoch));
      // Carries the chain into the next epoch. The move has to stay below the comparison above,
      // which still reads init_secret.
      init = std::move(secrets.init_secret);
      ++epoch;
    }
  }));
}

TEST(MlsVectors, PskSecret) {
  EXPECT_TRUE(run_vector_file("psk_secret.json", [](const nlohmann::json& c, FileTally& t) {
    const auto suite = suite_of(c);
    PskList list;
    for (const auto& p : c.at("psks"))
      list.emplace_back(PreSharedKeyId::external(hex_field(p, "psk_id"), hex_field(p, "psk_nonce")), Secret(hex_field(p, "psk")));
    // The list is kept in the order of the file, since a PSK's position enters the result. It is
    // moved away here, which is why the label below takes its count from the JSON.
    auto secret = compute_psk_secret(suite, std::move(list));
    t.check(secret && bytes_of(*secret) == hex_field(c, "psk_secret"), "psks " + std::to_string(c.at("psks").size()));
  }));
}

TEST(MlsVectors, TranscriptHashes) {
  EXPECT_TRUE(run_vector_file("transcript-hashes.json", [](const nlohmann::json& c, FileTally& t) {
    const auto suite = suite_of(c);
    auto content = decode_exact_with(hex_field(c, "authenticated_content"), read_authenticated_content);
    // Leaves only this vector's callback, with the decoding error recorded as the failure.
    if (!content) return t.fail(content.error().display());
    // The chain runs from the old interim hash and the commit to the confirmed hash, and from that
    // and the confirmation tag to the new interim hash. The tag is itself computed over the
    // confirmed hash.
    auto confirmed = compute_confirmed_transcript_hash(suite, hex_field(c, "interim_transcript_hash_before"), *content);
    const Bytes tag = *content->auth.confirmation_tag;
    auto interim = compute_interim_transcript_hash(suite, *confirmed, tag);
    const bool ok = confirmed && *confirmed == hex_field(c, "confirmed_transcript_hash_after") &&
                    confirmation_tag(suite, Secret(hex_field(c, "confirmation_key")), *confirmed) == tag && interim &&
                    *interim == hex_field(c, "interim_transcript_hash_after");
    t.check(ok, "transcript");
  }));
}

// The schedule moves forward only: the epoch secrets need a context, the welcome secret is gone
// once the context is in, and a second context is refused.
TEST(KeySchedule, WrongStateReadsAsOneInternalError) {
  auto schedule = EpochKeySchedule::init(kSuite, zero_secret(kSuite), zero_secret(kSuite)).value();
  // The line break at the end belongs to the message and is compared too.
  EXPECT_EQ(map_key_schedule_error(schedule.epoch_secrets()).error().message(),
            "InternalLibraryError: Using the key schedule in the wrong state\n");
  ASSERT_TRUE(schedule.add_context(Bytes{1}));
  EXPECT_FALSE(schedule.welcome_secret());
  EXPECT_FALSE(schedule.add_context(Bytes{1}));
  ASSERT_TRUE(schedule.epoch_secrets());
  // The epoch secrets are handed out once; a second request is again the wrong state.
  EXPECT_FALSE(schedule.epoch_secrets());
}

// A commit that carries no commit secret must give the same joiner secret as one made of zeros, or
// members would derive different epochs.
TEST(KeySchedule, NoCommitSecretEqualsZeroCommitSecret) {
  const Secret init(Bytes(32, 5));
  EXPECT_EQ(derive_joiner_secret(kSuite, init, std::nullopt, Bytes{1}).value(),
            derive_joiner_secret(kSuite, init, zero_secret(kSuite), Bytes{1}).value());
}

TEST(Psk, OrderMattersAndEmptyListIsZero) {
  EXPECT_EQ(compute_psk_secret(kSuite, {}).value(), zero_secret(kSuite));
  // Both lists hold the same ids and values and differ only in order, so different results can
  // come only from the position.
  auto make = [](bool swapped) {
    PskList l;
    l.emplace_back(PreSharedKeyId::external({1}, {}), Secret(Bytes(32, 1)));
    l.emplace_back(PreSharedKeyId::external({2}, {}), Secret(Bytes(32, 2)));
    if (swapped) std::swap(l[0], l[1]);
    return l;
  };
  EXPECT_FALSE(compute_psk_secret(kSuite, make(false)).value() == compute_psk_secret(kSuite, make(true)).value());
  // 65536 is one more than a 16-bit count can express.
  PskList too_many(65536);
  EXPECT_EQ(compute_psk_secret(kSuite, std::move(too_many)).error().message(), "More than 2^16 PSKs were provided.");
}

TEST(Psk, LoadingFindsStoredValues) {
  NoStorage storage;
  // Room for three epochs: after adding 1 to 5, the oldest two have been pushed out and 3, 4 and 5
  // remain. A store with room for none accepts an add and stays empty.
  ResumptionPskStore store(3);
  for (std::uint64_t e = 1; e <= 5; ++e) store.add(e, Secret(Bytes(32, static_cast<std::uint8_t>(e))));
  ASSERT_EQ(store.entries().size(), 3u);
  EXPECT_FALSE(store.get(2));
  EXPECT_TRUE(store.get(3) && store.get(4) && store.get(5));
  ResumptionPskStore none(0);
  none.add(1, Secret(Bytes(32, 1)));
  EXPECT_TRUE(none.entries().empty());

  // Resumption PSKs are looked up in the store by epoch and external ones in the storage by id.
  // The results keep the order of the request, so the external value is at index 1.
  auto found = load_psks(storage, store, {PreSharedKeyId::resumption(ResumptionPskUsage::Application, {}, 4, {}),
                                          PreSharedKeyId::external({1}, {})});
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)[1].second, Secret(Bytes{9, 9}));
  const std::string missing = "The PSK could not be found in the store.";
  // Epoch 1 was added but pushed out, and that reads the same as a PSK that never existed.
  EXPECT_EQ(load_psks(storage, store, {PreSharedKeyId::resumption(ResumptionPskUsage::Application, {}, 1, {})})
                .error()
                .message(),
            missing);
  EXPECT_EQ(load_psks(storage, store, {PreSharedKeyId::external({2}, {})}).error().message(), missing);
}

// The confirmed hash is defined over commits, so application data is refused with an error instead
// of being hashed.
TEST(TranscriptHash, OnlyCommitsConfirm) {
  AuthenticatedContent app{WireFormat::PublicMessage, FramedContent{{1}, 0, Sender::member(0), {}, ApplicationData{}}, {}};
  EXPECT_EQ(compute_confirmed_transcript_hash(kSuite, {}, app).error().message(),
            "InternalLibraryError: PublicMessage did not contain a commit\n");
}
