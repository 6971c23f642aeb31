// Uploads against the in-process testbed and the object store beside it on its folder: the
// deployment's format check, the claim sequences of a content-addressed object (stored,
// busy, removed, a refused presign, a refused registration), the registration of a
// ring-keyed object, and whole objects sealed, PUT from a file, fetched and opened again.
#include <fstream>

#include "../../support/mls_testbed_fixture.hpp"
#include "store_fixture.hpp"
#include "venlox/core/ds/device_signer.hpp"
#include "venlox/core/ds/edit_calls.hpp"
#include "venlox/core/net/shared_http_client.hpp"
#include "venlox/core/objects/object_store.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/engine/attachments/object_format.hpp"
#include "venlox/engine/attachments/publish.hpp"
#include "venlox/engine/session.hpp"

namespace venlox::engine::testing {
namespace {

namespace att = attachments;
using std::chrono::milliseconds;

// The state under test, `storage`, is a second AppState beside the base fixture's own. It shares
// that one's process handle and holds a copy of its paths, but its storage endpoint is the
// in-process store. The store and the testbed's service meet in one folder, so a file written
// straight into that folder counts as stored for both.
class AttachmentClaimTest : public MlsTestbedTest {
 protected:
  // The base SetUp has to come first, because the testbed and the handle used below belong to it.
  // A failed ASSERT in here also keeps the test body from running, so the tests can use `storage`
  // without checking it.
  void SetUp() override {
    MlsTestbedTest::SetUp();
    store_ = std::make_unique<store::testing::InProcessStore>(store_dir());
    // A state of this device whose configured storage origin is the store's.
    core::AppConfig config = testbed_config(testbed_.https_url(""));
    // The port is known only once the store is running, so the store is made before the config and
    // the config before the state that takes it.
    config.storage_endpoint = testbed::store_origin(store_->port());
    storage = core::AppState::create(config, handle()->process_handle(),
                                     std::make_shared<core::DataPaths>(handle()->paths()));
    set_up_session(*storage);
    // The new state has its own ds(), so the signer, the device id and the signed-in user are each
    // handed to it here. The signer's key pair is read from the database of the base fixture's
    // state.
    auto pair = core::load_device_signer(*state().db()->connection, storage->ds().signers, kMlsUser, kMlsDevice,
                                         grovekit::SignatureScheme::MLDSA44);
    ASSERT_TRUE(pair && core::cache_device_signer(storage->ds().signers, kMlsUser, kMlsDevice, *pair));
    run(storage->ds().device_id.set(kMlsDevice));
    run(storage->ds().signed_in_user.set(core::SignedInSession{kMlsUser}));
  }
  // The store goes first because its folder lies inside the testbed's directory, which belongs to
  // the base fixture.
  void TearDown() override {
    store_.reset();
    MlsTestbedTest::TearDown();
  }
  std::filesystem::path store_dir() const { return testbed_.dir() / "state"; }

  // Notes each requested wait and returns at once, so the retry schedule can be compared exactly
  // without spending the time. The lambda holds `this`, and the list grows across every publish of
  // one test.
  att::ClaimSleep recording_sleep() {
    return [this](milliseconds wait) -> core::asio::awaitable<void> {
      waits.push_back(wait);
      co_return;
    };
  }
  core::CoreResult<void> publish(const std::string& hash, att::UploadSource source) {
    return run(att::publish_shared_object(storage, hash, std::move(source), recording_sleep()));
  }
  // Sets what the service answers to a claim of `hash`. With `times` the busy answers are counted
  // down, so 2 gives two busy claims and then the normal course; without it no limit is set and
  // the state stays for the whole test.
  void set_attachment_state(const std::string& hash, const std::string& wanted, std::optional<int> times = {}) {
    on_world([&](testbed::DsWorld& world) {
      world.attachment_states[hash] = wanted;
      if (times) world.busy_claims_left[hash] = static_cast<std::uint64_t>(*times);
    });
  }
  // Puts an object in the store's folder with no claim, presign or PUT, so the request counts of a
  // test stay at zero. Nothing is registered by this; a test that needs the registration adds it
  // to the world itself.
  void store_directly(const std::string& key, const crypto::Bytes& bytes) {
    const auto file = testbed::object_file(store_dir(), testbed::kStoreBucket, key);
    ASSERT_TRUE(file);
    std::filesystem::create_directories(file->parent_path());
    ASSERT_TRUE(core::write_private_file(*file, std::span<const std::uint8_t>(bytes)));
  }
  // A file that cannot be read gives nullopt, which compares unequal to any bytes, so a missing
  // object fails an EXPECT_EQ instead of crashing it.
  std::optional<crypto::Bytes> stored(const std::string& key) {
    const auto file = testbed::object_file(store_dir(), testbed::kStoreBucket, key);
    auto bytes = core::read_file_bytes(*file);
    if (!bytes) return std::nullopt;
    return crypto::Bytes(bytes->begin(), bytes->end());
  }
  std::size_t requests_to(std::string_view path) { return bodies_sent_to(path).size(); }
  // Success gets a text of its own, so a test that expects an error shows a readable mismatch when
  // the call succeeds.
  static std::string error_of(const core::CoreResult<void>& result) {
    return result ? std::string("(succeeded)") : core::core_error_to_string(result.error());
  }

  // A content-addressed object of `plaintext`, as a sender seals it.
  struct SharedObject {
    // Shared, so the same buffer can be handed to publish as the upload's source and still be
    // compared afterwards.
    std::shared_ptr<const crypto::Bytes> bytes;
    std::string hash;
    std::string key;
  };
  // Two different hashes are at work: the digest of the plaintext gives the key, and the hash of
  // the sealed bytes gives the object's name. Both follow from the plaintext alone, so equal
  // plaintexts would give the same object; the tests in this fixture fill theirs with different
  // bytes.
  static SharedObject shared_object(const crypto::Bytes& plaintext) {
    const auto digest = crypto::hash(crypto::HashAlg::Sha256, plaintext);
    auto material = att::derive_shared_file_key(digest);
    auto sealed = std::make_shared<const crypto::Bytes>(*att::seal_attachment(plaintext, *material));
    const std::string hash = att::content_hash_of(*sealed);
    return {sealed, hash, att::media_object_key(hash)};
  }

  std::shared_ptr<core::AppState> storage;
  std::vector<milliseconds> waits;
  std::unique_ptr<store::testing::InProcessStore> store_;
};
using attachment_claim_test = AttachmentClaimTest;

TEST_F(attachment_claim_test, AStoredObjectIsNeitherUploadedNorRegisteredAgain) {
  const auto object = shared_object(crypto::Bytes(100, 1));
  // Both halves are needed for a "stored" answer: the file in the store and the entry in the
  // service's table. With the file alone the claim leads on to a presign and a registration, as a
  // later test shows.
  store_directly(object.key, *object.bytes);
  on_world([&](testbed::DsWorld& world) { world.registered_objects[object.hash] = object.key; });
  ASSERT_TRUE(publish(object.hash, object.bytes));
  EXPECT_EQ(requests_to(core::kAttachmentClaimPath), 1u);
  EXPECT_EQ(requests_to(core::kR2PresignPath), 0u);
  EXPECT_EQ(requests_to(core::kAttachmentRegisterPath), 0u);
  EXPECT_TRUE(waits.empty());
}

// The wait grows by 500 ms with each busy answer, from 500 up to 3000, which would be 10.5 seconds
// in all. The sixth claim is also followed by its wait before the upload gives up, hence six
// claims and six waits.
TEST_F(attachment_claim_test, BusySixTimesGivesUpAfterTheSixWaits) {
  const auto object = shared_object(crypto::Bytes(100, 2));
  set_attachment_state(object.hash, "busy");
  EXPECT_EQ(error_of(publish(object.hash, object.bytes)),
            "attachment " + object.hash + ": the server is still finishing an earlier delete of this file; try again");
  EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds(500), milliseconds(1000), milliseconds(1500),
                                               milliseconds(2000), milliseconds(2500), milliseconds(3000)}));
  EXPECT_EQ(requests_to(core::kAttachmentClaimPath), 6u);
  EXPECT_EQ(requests_to(core::kR2PresignPath), 0u);
}

TEST_F(attachment_claim_test, BusyTwiceThenUploadPutsAndRegistersTheObject) {
  const auto object = shared_object(crypto::Bytes(5000, 3));
  set_attachment_state(object.hash, "busy", 2);
  // The message would publish a second time, but gtest evaluates what is streamed only when the
  // assertion fails. On success the waits and requests counted below come from one publish.
  ASSERT_TRUE(publish(object.hash, object.bytes)) << error_of(publish(object.hash, object.bytes));
  EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds(500), milliseconds(1000)}));
  EXPECT_EQ(stored(object.key), *object.bytes);
  const auto registers = bodies_sent_to(core::kAttachmentRegisterPath);
  ASSERT_EQ(registers.size(), 1u);
  // The body is compared as text, so the field names, their order and the lack of spaces are all
  // fixed by this line.
  EXPECT_EQ(registers[0], R"({"content_hash":")" + object.hash + R"(","r2_key":")" + object.key + R"("})");
}

// The presign is refused because the store already holds the object, so the refusal is no failure
// of the upload. Without the registration that follows, the object would stay in the store with no
// entry under its hash.
TEST_F(attachment_claim_test, APresignRefusedWith403SkipsThePutButStillRegisters) {
  const auto object = shared_object(crypto::Bytes(100, 4));
  store_directly(object.key, *object.bytes);  // stored, but never registered
  ASSERT_TRUE(publish(object.hash, object.bytes)) << error_of(publish(object.hash, object.bytes));
  EXPECT_EQ(requests_to(core::kR2PresignPath), 1u);
  const auto registers = bodies_sent_to(core::kAttachmentRegisterPath);
  ASSERT_EQ(registers.size(), 1u);
  EXPECT_EQ(registers[0], R"({"content_hash":")" + object.hash + R"(","r2_key":")" + object.key + R"("})")
      << "the object the store already holds is registered under its own hash and key";
  EXPECT_TRUE(waits.empty());
}

TEST_F(attachment_claim_test, ARegistrationRefusedWith400ClaimsAgainAndEndsStored) {
  const auto object = shared_object(crypto::Bytes(100, 5));
  // The service takes the registration but answers 400, as one racing a deletion would.
  testbed_.on_server_thread([&](testbed::Server& s) {
    // The registration takes effect on the service although the client sees a 400, and only once.
    // The second claim therefore finds the object registered and ends the upload, which is why one
    // presign and one registration are counted against two claims.
    s.state().controls.add(testbed::Control{.kind = testbed::ControlKind::store_then_fail,
                                            .path = std::string(core::kAttachmentRegisterPath),
                                            .uses_left = 1,
                                            .status = 400,
                                            .body = R"({"error":"bad_request"})"});
  });
  ASSERT_TRUE(publish(object.hash, object.bytes)) << error_of(publish(object.hash, object.bytes));
  EXPECT_EQ(waits, std::vector<milliseconds>{milliseconds(500)});
  EXPECT_EQ(requests_to(core::kAttachmentClaimPath), 2u);
  EXPECT_EQ(requests_to(core::kR2PresignPath), 1u) << "one PUT only";
  EXPECT_EQ(requests_to(core::kAttachmentRegisterPath), 1u);
}

// A removal is final for the upload: the error comes back as it is, and no address for a PUT is
// asked for.
TEST_F(attachment_claim_test, ARemovedObjectIsNeverPresigned) {
  const auto object = shared_object(crypto::Bytes(100, 6));
  set_attachment_state(object.hash, "removed");
  EXPECT_EQ(error_of(publish(object.hash, object.bytes)), "attachment_removed");
  EXPECT_EQ(requests_to(core::kR2PresignPath), 0u);
}

TEST_F(attachment_claim_test, AnUploadFileGoneBeforeThePutFailsWithoutRegistering) {
  const auto object = shared_object(crypto::Bytes(100, 7));
  // The length is that of the sealed object, 100 plaintext bytes and a 16-byte tag, but the file
  // was never written. The failure is the system's own "not found" text, and it has to stop the
  // sequence before the registration.
  EXPECT_EQ(error_of(publish(object.hash, att::UploadFile{.path = dir_ / "gone.enc", .length = 116})),
            "open upload file: No such file or directory (os error 2)");
  EXPECT_EQ(requests_to(core::kAttachmentRegisterPath), 0u);
}

TEST_F(attachment_claim_test, TheFormatCheckFollowsTheDeployment) {
  auto format = [&] { return run(att::check_attachment_format(storage)); };
  auto set_shared = [&](std::optional<bool> shared) {
    testbed_.on_server_thread([&](testbed::Server& s) { s.state().deployment.attachments_shared = shared; });
  };
  set_shared(true);
  // The fallback given to value_or is the opposite of the expected answer throughout, so a failed
  // call cannot pass for a correct one.
  EXPECT_EQ(format().value_or(false), true);
  set_shared(false);
  EXPECT_EQ(format().value_or(true), false);
  set_shared(std::nullopt);
  EXPECT_EQ(format().value_or(true), false) << "a service without the call keeps ring-keyed objects";
  EXPECT_EQ(bodies_sent_to(core::kAttachmentFormatPath).back(), "{}");

  // An unknown field is ignored, while a missing "shared" is an error and not a "false". A 500 is
  // an error too, with its status kept in the chain; only a service that lacks the call altogether
  // falls back to ring-keyed objects.
  answer_once(core::kAttachmentFormatPath, 200, R"({"shared":true,"later":1})");
  EXPECT_EQ(format().value_or(false), true);
  answer_once(core::kAttachmentFormatPath, 200, "{}");
  EXPECT_FALSE(format());
  answer_once(core::kAttachmentFormatPath, 500, R"({"error":"internal"})");
  auto failed = format();
  ASSERT_FALSE(failed);
  EXPECT_NE(core::error_chain_text(failed.error()).find("500"), std::string::npos);
}

// A ring-keyed object has no content hash, so its file id travels in the "content_hash" field, and
// its key is built from the same id.
TEST_F(attachment_claim_test, ARingObjectIsRegisteredUnderItsFileId) {
  const std::string file_id(64, 'e');
  store_directly("media/" + file_id + ".enc", crypto::Bytes(20, 1));
  ASSERT_TRUE(run(att::register_ring_object(storage, file_id, "media/" + file_id + ".enc")));
  EXPECT_EQ(bodies_sent_to(core::kAttachmentRegisterPath).back(),
            R"({"content_hash":")" + file_id + R"(","r2_key":"media/)" + file_id + R"(.enc"})");
  const std::string missing(64, 'f');
  EXPECT_FALSE(run(att::register_ring_object(storage, missing, "media/" + missing + ".enc")))
      << "the service refuses an object the store does not hold";
  // A stored key under another hash would make every claim of that hash answer "stored".
  EXPECT_FALSE(run(att::register_ring_object(storage, missing, "media/" + file_id + ".enc")))
      << "the service refuses a key that another hash names";
  // Checks the service's table as well as the answers: neither of the two refused calls may leave
  // an entry behind.
  on_world([&](testbed::DsWorld& world) { EXPECT_FALSE(world.registered_objects.contains(missing)); });
}

class object_store_round_trip_test : public AttachmentClaimTest {
 protected:
  // Ten mebibytes are more than two chunks of 4 MiB, so the sealed object has three chunks, the
  // last of them 2 MiB of plaintext, and 48 bytes of tags. The cast keeps the low eight bits:
  // index 67 gives 2077 >> 3 = 259, stored as 3.
  static crypto::Bytes ten_mebibytes() {
    crypto::Bytes bytes(10u << 20);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 31) >> 3);
    return bytes;
  }
  std::filesystem::path write_upload_file(const crypto::Bytes& object) {
    const auto path = dir_ / "upload.enc";
    EXPECT_TRUE(core::write_private_file(path, std::span<const std::uint8_t>(object)));
    return path;
  }
  // The object as the store hands it out over a presigned GET.
  crypto::Bytes fetch(const std::string& key) {
    auto presigned = run(core::presign_object(storage, "get", key, std::nullopt));
    // EXPECT and an early return, because a gtest ASSERT does not compile in a function that
    // returns a value. The empty body then makes the caller's open fail as well.
    EXPECT_TRUE(presigned);
    if (!presigned) return {};
    auto client = core::net::shared_http_client(storage->process().net(), nullptr);
    crypto::Bytes body;
    core::net::StreamedRequest get{.method = "GET", .url = presigned->url};
    get.on_body = [&body](crypto::ByteView piece) {
      body.insert(body.end(), piece.begin(), piece.end());
      return true;
    };
    auto answer = core::net::exchange_streamed(*client, get);
    EXPECT_TRUE(answer && answer->status == 200);
    return body;
  }
};

TEST_F(object_store_round_trip_test, ARingKeyedObjectGoesUpFromAFileAndOpensAgain) {
  const auto plaintext = ten_mebibytes();
  // The key is handed over to new_ring_object, which empties it, so the reading half below builds
  // the same 32 bytes anew.
  crypto::SecretBytes ring_key(crypto::ByteView(crypto::Bytes(32, 0x33)));
  auto object = att::new_ring_object(ring_key, storage->config().storage_endpoint);
  ASSERT_TRUE(object);
  auto sealed = att::seal_attachment(plaintext, object->material);
  ASSERT_TRUE(sealed);
  const auto path = write_upload_file(*sealed);
  auto presigned = run(core::presign_object(storage, "put", object->key, sealed->size()));
  ASSERT_TRUE(presigned);
  // The request carries the bare descriptor, so this owner has to stay in scope until the PUT has
  // finished.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto put = run(core::put_object(storage, core::ObjectPutRequest{.presigned = *presigned,
                                                                  .content_type = "application/octet-stream",
                                                                  .content_length = sealed->size(),
                                                                  .body = core::net::FileBodySource{fd.get(), sealed->size()}}));
  ASSERT_TRUE(put) << error_of(put);
  // Has to follow the PUT, since the service refuses to register an object the store does not
  // hold.
  ASSERT_TRUE(run(att::register_ring_object(storage, object->file_id, object->key)));

  // The reader starts from the ring key and the file id alone: the id's 32 bytes are the salt that
  // gives back the file's key material.
  const auto salt = att::parse_hex32("file id", object->file_id);
  auto material = att::derive_ring_file_key(crypto::Bytes(32, 0x33), *salt);
  auto opened = att::open_ring_attachment(fetch(object->key), std::move(*material),
                                          crypto::hash(crypto::HashAlg::Sha256, plaintext), object->key);
  ASSERT_TRUE(opened) << core::error_chain_text(opened.error());
  EXPECT_EQ(*opened, plaintext);
}

TEST_F(object_store_round_trip_test, AContentKeyedObjectIsPublishedFromAFileAndARepeatedPutCountsAsStored) {
  const auto plaintext = ten_mebibytes();
  const auto object = shared_object(plaintext);
  // An address for a second copy, asked while the store does not hold the object yet.
  auto second = run(core::presign_object(storage, "put", object.key, object.bytes->size()));
  ASSERT_TRUE(second);
  const auto path = write_upload_file(*object.bytes);
  ASSERT_TRUE(publish(object.hash, att::UploadFile{.path = path, .length = object.bytes->size()}));

  // This PUT goes to the store directly, past the claim, with the headers that belong to the
  // object's hash. put_object turns the 412 into success, so a copy that loses a race with an
  // equal one is not reported as a failed upload.
  auto repeat = run(core::put_object(storage, core::ObjectPutRequest{.presigned = *second,
                                                                     .content_type = "application/octet-stream",
                                                                     .content_length = object.bytes->size(),
                                                                     .extra_headers = api::upload_headers(object.hash),
                                                                     .body = object.bytes}));
  EXPECT_TRUE(repeat) << "the store's 412 means the object is there: " << error_of(repeat);

  const auto digest = crypto::hash(crypto::HashAlg::Sha256, plaintext);
  auto opened = att::open_shared_attachment(fetch(object.key), object.hash, digest);
  ASSERT_TRUE(opened) << core::error_chain_text(opened.error());
  EXPECT_EQ(*opened, plaintext);
}

}  // namespace
}  // namespace venlox::engine::testing
