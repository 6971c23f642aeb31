// Reading attachments back against the in-process testbed and the object store beside it:
// the key-scope reader, the fetch with its checks before any request, its cap and its one
// retry under a remembered group id, and the media addresses over the encrypted cache.
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "../../support/file_keystate_record.hpp"
#include "../../support/media_fixture.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/core/ds/attachment_calls.hpp"
#include "venlox/core/ds/catch_up_call.hpp"
#include "venlox/core/media_cache_entries.hpp"
#include "venlox/core/objects/object_store.hpp"
#include "venlox/engine/attachments/media_download.hpp"
#include "venlox/engine/attachments/media_fetch.hpp"
#include "venlox/engine/attachments/media_url.hpp"
#include "venlox/engine/attachments/object_format.hpp"
#include "venlox/engine/file_keys/file_key_ring.hpp"
#include "venlox/engine/file_keys/file_keys.hpp"
#include "venlox/engine/mls/ds_reads.hpp"
#include "venlox/engine/file_keys/file_key_cache_rows.hpp"
#include "venlox/engine/mls/conversation_keks.hpp"
#include "condition_wait.hpp"

namespace venlox::engine::testing {
namespace {

namespace att = attachments;

std::expected<att::AttachmentKeyScope, api::JsonError> scope_from(std::string_view text) {
  auto doc = api::parse_json(text);
  if (!doc) return std::unexpected(doc.error());
  return att::read_attachment_key_scope(doc->root());
}

TEST(key_scope, TheReaderTakesExactlyTheThreeKindsAndNamesWhatIsWrong) {
  const struct {
    std::string_view json;
    std::optional<att::AttachmentKeyScope> read;
    std::string_view error_names;  // a part of the refusal, for refused ones
  } cases[] = {
      {R"({"kind":"conversation","conversation_id":"c9","key_version":3})", att::ConversationKeyScope{"c9", 3}, ""},
      {R"({"key_version":0,"kind":"conversation","conversation_id":"c9"})", att::ConversationKeyScope{"c9", 0}, ""},
      {R"({"kind":"vault","conversation_id":"c9","extra":[1]})", att::VaultKeyScope{}, ""},
      {R"({"kind":"content","key_version":-4})", att::ContentKeyScope{}, ""},
      {R"({"kind":"conversation","conversation_id":"c9"})", std::nullopt, "key_version"},
      {R"({"kind":"conversation","key_version":1})", std::nullopt, "conversation_id"},
      {R"({"kind":"conversation","conversation_id":7,"key_version":1})", std::nullopt, ""},
      {R"({"kind":"conversation","conversation_id":"c9","key_version":-1})", std::nullopt, ""},
      {R"({"kind":"conversation","conversation_id":"c9","key_version":1.5})", std::nullopt, ""},
      {R"({"kind":"conversation","conversation_id":"c9","key_version":"1"})", std::nullopt, ""},
      {R"({"kind":"conversation","conversation_id":"c9","key_version":1,"key_version":2})", std::nullopt, "key_version"},
      {R"({"kind":"vault","kind":"vault"})", std::nullopt, "kind"},
      {R"({"kind":"shared"})", std::nullopt, "shared"},
      {R"({"kind":null})", std::nullopt, ""},
      {R"({})", std::nullopt, "kind"},
      {R"("vault")", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = scope_from(c.json);
    if (c.read) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(*read, *c.read);
    } else {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().message.find(c.error_names), std::string::npos) << read.error().message;
    }
  }
  EXPECT_EQ(att::attachment_key_scope_json(att::ConversationKeyScope{"c9", 3}).dump(),
            R"({"kind":"conversation","conversation_id":"c9","key_version":3})");
  EXPECT_EQ(att::attachment_key_scope_json(att::VaultKeyScope{}).dump(), R"({"kind":"vault"})");
}

class MediaFetchTest : public MediaTest {
 protected:
  core::CoreResult<crypto::SecretBytes> fetch(const std::string& key, const std::string& hash, const std::string& sha,
                                              att::AttachmentKeyScope scope) {
    return run(att::fetch_and_open_media(handle(), key, hash, sha, std::move(scope), att::kAttachmentDownloadCap));
  }
  core::CoreResult<crypto::SecretBytes> fetch(const messages::UploadedAttachment& up) {
    return fetch(up.key, up.content_hash, up.sha256, scope_of(up));
  }
  std::size_t presigns() { return bodies_sent_to(core::kR2PresignPath).size(); }
  // How often a conversation's group id was learned afresh from the service.
  std::size_t ring_resolves() { return bodies_sent_to(core::kCatchUpPath).size(); }
  static std::string error_of(const core::CoreResult<crypto::SecretBytes>& r) {
    return r ? std::string("(opened)") : r.error().display();
  }
  static crypto::Bytes plain(const crypto::SecretBytes& s) { return crypto::Bytes(s.view().begin(), s.view().end()); }

  // The ring key of `version` this device holds for c1.
  crypto::SecretBytes ring_key(std::uint64_t version) {
    auto key = run(file_keys::file_key_for_version(handle(), kConversation, kMlsUser, version));
    EXPECT_TRUE(key) << key.error().display();
    return key ? std::move(*key) : crypto::SecretBytes{};
  }
  // A ring-keyed object sealed in memory under `key` and placed in the store as an upload
  // would leave it: its reference fields.
  messages::UploadedAttachment seed_ring_object(const crypto::Bytes& plaintext, crypto::SecretBytes key,
                                                std::uint64_t version) {
    auto object = att::new_ring_object(key, testbed::store_origin(store_->port()));
    EXPECT_TRUE(object);
    auto sealed = att::seal_attachment(plaintext, object->material);
    EXPECT_TRUE(sealed);
    const auto file = testbed::object_file(testbed_.dir() / "state", testbed::kStoreBucket, object->key);
    std::filesystem::create_directories(file->parent_path());
    EXPECT_TRUE(core::write_private_file(*file, std::span<const std::uint8_t>(sealed->data(), sealed->size())));
    return messages::UploadedAttachment{.key = object->key,
                                        .content_hash = object->file_id,
                                        .sha256 = att::sha256_hex(plaintext),
                                        .size = plaintext.size(),
                                        .key_version = static_cast<std::int64_t>(version),
                                        .scheme_version = 1};
  }
};
using media_fetch = MediaFetchTest;

TEST_F(media_fetch, DigestsAndIdsAreCheckedBeforeAnyRequest) {
  const std::string file_id(64, 'b');
  const std::string content_hash = "v2-" + std::string(64, 'c');
  const att::AttachmentKeyScope conversation = att::ConversationKeyScope{kConversation, 1};
  const struct {
    std::string hash;
    std::string sha;
    att::AttachmentKeyScope scope;
    std::string error;
  } cases[] = {
      {content_hash, std::string(62, 'a'), att::ContentKeyScope{}, "attachment sha256 must be 32 hex bytes"},
      {file_id, std::string(62, 'a'), conversation, "attachment sha256 must be 32 hex bytes"},
      {file_id, std::string(63, 'a'), att::VaultKeyScope{}, "invalid attachment sha256: "},
      {file_id, std::string(64, 'a'), att::ContentKeyScope{}, "not a shared attachment id: " + file_id},
      {"V2-" + std::string(64, 'c'), std::string(64, 'a'), att::ContentKeyScope{}, "not a shared attachment id: V2-"},
      {content_hash, std::string(64, 'a'), conversation, "invalid file id: "},
      {content_hash, std::string(64, 'a'), att::VaultKeyScope{}, "invalid file id: "},
  };
  for (const auto& c : cases) {
    const std::string failed = error_of(fetch("media/x.enc", c.hash, c.sha, c.scope));
    EXPECT_EQ(failed.find(c.error), 0u) << failed;
  }
  EXPECT_EQ(presigns(), 0u);
  EXPECT_EQ(store_requests("GET"), 0u);
}

TEST_F(media_fetch, BothFormatsOpenAndAContentScopeFetchesTheObjectItsHashNames) {
  const auto bytes = pattern_bytes(5'000'000);
  const auto ring = upload(bytes, false);
  ASSERT_EQ(ring.scheme_version, 1);
  auto opened = fetch(ring);
  ASSERT_TRUE(opened) << error_of(opened);
  EXPECT_EQ(plain(*opened), bytes);

  const auto shared = upload(bytes, true);
  ASSERT_EQ(shared.scheme_version, 2);
  auto by_hash = fetch("media/somewhere-else.enc", shared.content_hash, shared.sha256, att::ContentKeyScope{});
  ASSERT_TRUE(by_hash) << error_of(by_hash);
  EXPECT_EQ(plain(*by_hash), bytes);
  const auto last = nlohmann::json::parse(bodies_sent_to(core::kR2PresignPath).back());
  EXPECT_EQ(last["key"], "media/" + shared.content_hash + ".enc");

  // A reference whose digest is another plaintext's is refused, whatever opened.
  auto substituted = fetch(ring.key, ring.content_hash, att::sha256_hex(pattern_bytes(10)), scope_of(ring));
  EXPECT_NE(error_of(substituted).find("does not match the digest in its reference"), std::string::npos)
      << error_of(substituted);
}

TEST_F(media_fetch, AnAnnouncedLengthOverTheCapIsRefusedFromTheHead) {
  const std::string hash = "v2-" + std::string(64, 'd');
  const std::string big = testbed_.https_url("/objects/big");
  override_answer(std::string(core::kR2PresignPath), std::nullopt, 200,
                  nlohmann::json{{"url", big}, {"method", "GET"}, {"expires_in", 900}}.dump());
  // Only one byte is sent after the head: reading on would end in a broken body instead.
  override_answer("/objects/big", "GET", 200, "x", att::kAttachmentDownloadCap + 1);
  EXPECT_EQ(error_of(fetch("media/other.enc", hash, std::string(64, 'a'), att::ContentKeyScope{})),
            "attachment media/" + hash + ".enc is over the download cap; refusing to buffer it");

  // Without a length, the running total decides; exactly the cap is kept.
  testbed_.on_server_thread([&](testbed::Server& s) {
    for (const bool over : {true, false}) {
      s.state().controls.add(testbed::Control{.kind = testbed::ControlKind::override_answer,
                                              .path = over ? "/objects/untold-over" : "/objects/untold",
                                              .uses_left = 1,
                                              .status = 200,
                                              .body = std::string(over ? 11 : 10, 'y'),
                                              .untold_length = true});
    }
  });
  auto over = run(core::fetch_object_capped(handle(), nullptr, testbed_.https_url("/objects/untold-over"), 10));
  ASSERT_TRUE(over) << over.error().display();
  EXPECT_TRUE(over->over_cap());
  auto at_cap = run(core::fetch_object_capped(handle(), nullptr, testbed_.https_url("/objects/untold"), 10));
  ASSERT_TRUE(at_cap) << at_cap.error().display();
  EXPECT_EQ(at_cap->bytes, crypto::Bytes(10, 'y'));
}

TEST_F(media_fetch, ARefusedGetNamesItsStatusAndTheFirst1024BytesOfItsBody) {
  override_answer("/objects/denied", "GET", 403, "x", std::nullopt, 5000);
  auto denied = run(core::fetch_object_capped(handle(), nullptr, testbed_.https_url("/objects/denied"), 1 << 20));
  ASSERT_FALSE(denied);
  const std::string text = denied.error().display();
  const std::string prefix = "R2 download failed: 403 Forbidden \u2014 x";
  ASSERT_EQ(text.find(prefix), 0u) << text;
  EXPECT_EQ(text.size(), prefix.size() - 1 + 1024);
}

TEST_F(media_fetch, ARemovedObjectIsAttachmentRemovedWithoutAGet) {
  const auto up = upload(pattern_bytes(1000), false);
  const std::size_t gets = store_requests("GET");
  override_answer(std::string(core::kR2PresignPath), std::nullopt, 410, R"({"error":"gone"})");
  EXPECT_EQ(error_of(fetch(up)), "attachment_removed");
  EXPECT_EQ(store_requests("GET"), gets);
}

TEST_F(media_fetch, OnlyARefusalUnderARememberedGroupIdIsTriedOnceMore) {
  const auto bytes = pattern_bytes(300'000);
  const auto ring = upload(bytes, false);
  // A stale id: the conversation it names holds a ring whose first key opens nothing here.
  auto written = under_db_lock(state(), [](core::db::Connection& db) {
    return file_keys::write_file_key_cache(db, "c-stale", crypto::Bytes(48, 9), core::GroupPosition{0, 0});
  });
  ASSERT_TRUE(written) << written.error().display();
  mls::remember_group_id(state(), kConversation, "c-stale");
  const std::size_t before = presigns();
  const std::size_t gets = store_requests("GET");
  const std::size_t resolves = ring_resolves();
  auto opened = fetch(ring);
  ASSERT_TRUE(opened) << error_of(opened);
  EXPECT_EQ(plain(*opened), bytes);
  EXPECT_EQ(ring_resolves() - resolves, 1u) << "the first opening failed and the second, under the id learned afresh, opened";
  EXPECT_EQ(presigns() - before, 1u) << "both openings read the object fetched once";
  EXPECT_EQ(store_requests("GET") - gets, 1u);
  EXPECT_EQ(mls::conversation_group_id(state(), kConversation), kConversation);

  // With the id learned during the call, a damaged object fails at once.
  corrupt(ring.key, 100);
  mls::forget_group_id(state(), kConversation);
  const std::size_t learned = ring_resolves();
  EXPECT_NE(error_of(fetch(ring)).find("attachment decryption failed"), std::string::npos);
  EXPECT_EQ(ring_resolves() - learned, 1u) << "learned once, before the one opening";
  // Remembered: the same damage is tried again under the id learned afresh, and still refused.
  const std::size_t remembered = ring_resolves();
  const std::size_t fetched = presigns();
  EXPECT_NE(error_of(fetch(ring)).find("attachment decryption failed"), std::string::npos);
  EXPECT_EQ(ring_resolves() - remembered, 1u);
  EXPECT_EQ(presigns() - fetched, 1u);

  // A vault object is never tried again.
  auto vault_key = run(file_keys::vault_files_key(handle(), kMlsUser));
  ASSERT_TRUE(vault_key);
  const auto vault = seed_ring_object(bytes, std::move(*vault_key), 0);
  auto vault_opened = fetch(vault.key, vault.content_hash, vault.sha256, att::VaultKeyScope{});
  ASSERT_TRUE(vault_opened) << error_of(vault_opened);
  corrupt(vault.key, 5);
  const std::size_t vault_before = presigns();
  EXPECT_NE(error_of(fetch(vault.key, vault.content_hash, vault.sha256, att::VaultKeyScope{})).find("decryption failed"),
            std::string::npos);
  EXPECT_EQ(presigns() - vault_before, 1u);
}

// A save writes the verified plaintext, across a chunk boundary and under a remembered
// group id that opens nothing (the second reading starts the kept plaintext again), with the
// file's mode the user's alone; a plaintext that does not match its reference leaves the
// chosen file as it was, and nothing named is left in the download folder either way.
TEST_F(media_fetch, ASaveWritesTheVerifiedPlaintextAndARefusalLeavesTheTargetAsItWas) {
  const auto bytes = pattern_bytes(att::kChunkPlainBytes + 1000);
  const auto ring = upload(bytes, false);
  auto stale = under_db_lock(state(), [](core::db::Connection& db) {
    return file_keys::write_file_key_cache(db, "c-stale", crypto::Bytes(48, 9), core::GroupPosition{0, 0});
  });
  ASSERT_TRUE(stale) << stale.error().display();
  mls::remember_group_id(state(), kConversation, "c-stale");
  const auto saved_path = dir_ / "saved.bin";
  auto saved = run(att::save_attachment_to_path(handle(), ring.key, ring.content_hash, ring.sha256, scope_of(ring),
                                                saved_path, "~/saved.bin"));
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(att::download_mark_text(*saved), "unsupported");
  EXPECT_EQ(core::read_file_bytes(saved_path).value_or(crypto::Bytes{}), bytes);
  struct stat info {};
  ASSERT_EQ(::stat(saved_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const auto kept_path = dir_ / "kept.bin";
  ASSERT_TRUE(core::write_private_file(kept_path, std::string_view("what was there")));
  const std::string other_digest = att::sha256_hex(pattern_bytes(10));
  auto refused = run(att::save_attachment_to_path(handle(), ring.key, ring.content_hash, other_digest, scope_of(ring),
                                                  kept_path, "~/kept.bin"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("does not match the digest in its reference"), std::string::npos)
      << refused.error().display();
  const auto kept = core::read_file_bytes(kept_path);
  ASSERT_TRUE(kept);
  EXPECT_EQ(std::string(kept->begin(), kept->end()), "what was there");

  std::size_t named = 0;
  std::error_code ec;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(att::download_tmp_dir(state()), ec)) ++named;
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(named, 0u);
}

TEST_F(media_fetch, AVersionTheDeviceLacksIsFoundInTheServicesRing) {
  const auto first = upload(pattern_bytes(1000), false);
  ASSERT_EQ(first.key_version, 1);
  // The service's ring grows to seven keys (another member rotated); this device holds one.
  auto kek = under_db_lock(state(), [](core::db::Connection& db) { return mls::derive_file_kek(db, kConversation); });
  ASSERT_TRUE(kek);
  auto cached = run(file_keys::read_file_key_cache(handle(), kConversation));
  ASSERT_TRUE(cached && *cached);
  crypto::SecretBytes ring = std::move((*cached)->keyring);
  for (int i = 0; i < 6; ++i) {
    auto longer = file_keys::append_ring_key(ring.view(), kek->position);
    ASSERT_TRUE(longer);
    ring = std::move(*longer);
  }
  auto seventh = file_keys::key_at_version(ring.view(), 7);
  ASSERT_TRUE(seventh);
  const auto bytes = pattern_bytes(70'000, 3);
  const auto object = seed_ring_object(bytes, std::move(*seventh), 7);

  auto missing = fetch(object);
  EXPECT_EQ(error_of(missing), "file key version 7 is not available on this device yet");
  const crypto::Bytes plain_ring(ring.view().begin(), ring.view().end());
  on_world([&](testbed::DsWorld& world) {
    world.file_keystates[kConversation] = member_file_keystate(kConversation, plain_ring, kek->kek.view(), kek->position);
  });
  auto found = fetch(object);
  ASSERT_TRUE(found) << error_of(found);
  EXPECT_EQ(plain(*found), bytes);
}

class MediaUrlTest : public MediaFetchTest {
 protected:
  att::MediaRef ref_of(const messages::UploadedAttachment& up, std::string content_type = "image/png") {
    return att::MediaRef{.object_key = up.key,
                         .hash = up.content_hash,
                         .content_type = std::move(content_type),
                         .sha256 = up.sha256,
                         .scope = scope_of(up)};
  }
  core::CoreResult<std::string> url(const att::MediaRef& ref) { return run(att::get_media_url(handle(), ref)); }
  static std::string text_of(const core::CoreResult<std::string>& r) { return r ? *r : "error: " + r.error().display(); }
  std::string address_of(const std::string& hash) { return "http://127.0.0.1:4321/" + kMediaToken + "/" + hash; }
};
using media_url = MediaUrlTest;

TEST_F(media_url, ThreeCallsAtOnceFetchOnceAndAHitFetchesNothing) {
  const auto up = upload(pattern_bytes(600'000), false);
  const auto ref = ref_of(up);
  const std::size_t gets = store_requests("GET");
  std::vector<std::future<core::CoreResult<std::string>>> calls;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(boost::asio::co_spawn(state().executor(), att::get_media_url(handle(), ref), boost::asio::use_future));
  }
  for (auto& call : calls) EXPECT_EQ(text_of(call.get()), address_of(up.content_hash));
  EXPECT_EQ(store_requests("GET") - gets, 1u);
  EXPECT_TRUE(att::media_fetch_locks(state())->entries.empty());
  const auto file = user_cache_dir() / (up.content_hash + ".png.enc");
  ASSERT_TRUE(std::filesystem::exists(file));

  // A hit asks nobody and renews the entry's time.
  const timespec old_times[2] = {{.tv_sec = 1'000'000, .tv_nsec = 0}, {.tv_sec = 1'000'000, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);
  const std::size_t presigned = presigns();
  EXPECT_EQ(text_of(url(ref)), address_of(up.content_hash));
  EXPECT_EQ(presigns(), presigned);
  EXPECT_EQ(store_requests("GET") - gets, 1u);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_GT(info.st_mtim.tv_sec, 1'000'000);

  // A damaged header: the entry goes and the media are fetched and cached again.
  auto cached = core::read_file_bytes(file);
  ASSERT_TRUE(cached);
  (*cached)[0] ^= 0xff;
  ASSERT_TRUE(core::write_private_file(file, std::span<const std::uint8_t>(cached->data(), cached->size())));
  EXPECT_EQ(text_of(url(ref)), address_of(up.content_hash));
  EXPECT_EQ(store_requests("GET") - gets, 2u);
  EXPECT_TRUE(core::media_cache_entry_sound(file));
}

// However many attachments the page opens at once, the process fetches three of them at a
// time: with every permit held elsewhere a call fetches nothing, and it goes ahead as soon
// as one is handed back.
TEST_F(media_url, AtMostThreeObjectsAreFetchedAtOnce) {
  const auto up = upload(pattern_bytes(70'000), false);
  auto& slots = att::media_fetch_slots(state());
  std::vector<core::AsyncSemaphore::Permit> held;
  for (std::size_t i = 0; i < att::kMediaFetchesAtOnce; ++i) {
    held.push_back(slots.fetches.try_acquire());
    ASSERT_TRUE(held.back()) << "permit " << i;
  }
  EXPECT_FALSE(slots.fetches.try_acquire()) << "a fourth fetch at once";
  const std::size_t gets = store_requests("GET");
  auto call = boost::asio::co_spawn(state().executor(), att::get_media_url(handle(), ref_of(up)), boost::asio::use_future);
  ASSERT_TRUE(venlox::testing::wait_until([&] { return slots.waiting.load() == 1; }))
      << "the call never came to wait for a permit";
  EXPECT_EQ(store_requests("GET"), gets) << "fetched without a permit";
  held.pop_back();
  EXPECT_EQ(text_of(call.get()), address_of(up.content_hash));
  EXPECT_EQ(store_requests("GET") - gets, 1u);
  EXPECT_EQ(slots.waiting.load(), 0u);
}

// A call that arrives while another still waits on the hash waits as well: the one letting
// go must not drop the entry from under the waiter (a newcomer would then fetch beside it
// into the same cache file).
TEST_F(media_url, ATurnHandedToAWaiterKeepsExcludingNewcomers) {
  const std::string hash(64, 'a');
  auto locks = att::media_fetch_locks(state());
  auto references = [&] {
    std::lock_guard lock(locks->mutex);
    auto found = locks->entries.find(hash);
    return found == locks->entries.end() ? 0 : found->second.holders;
  };
  auto wait_for_references = [&](int n) { return venlox::testing::wait_until([&] { return references() == n; }); };
  auto take = [&] {
    return boost::asio::co_spawn(state().executor(), att::take_media_fetch_turn(state(), hash), boost::asio::use_future);
  };
  auto first = run(att::take_media_fetch_turn(state(), hash));
  auto second = take();
  ASSERT_TRUE(wait_for_references(2)) << "the holder and the waiter";
  first.reset();
  auto second_turn = second.get();
  ASSERT_EQ(references(), 1) << "the entry stays while the waiter holds it";
  auto third = take();
  ASSERT_TRUE(wait_for_references(2)) << "the newcomer waits on the same lock";
  EXPECT_EQ(third.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  second_turn.reset();
  auto third_turn = third.get();
  third_turn.reset();
  EXPECT_TRUE(locks->entries.empty());
}

// Many calls on one hash let go on several threads at once; whichever lets go last must
// still see itself as last and drop the entry.
TEST_F(media_url, TurnsLetGoOnManyThreadsLeaveNoEntry) {
  const std::string hash(64, 'b');
  auto locks = att::media_fetch_locks(state());
  auto take_and_let_go = [&]() -> boost::asio::awaitable<void> {
    auto turn = co_await att::take_media_fetch_turn(state(), hash);
    turn.reset();
  };
  for (int round = 0; round < 50; ++round) {
    std::vector<std::future<void>> calls;
    for (int i = 0; i < 8; ++i) {
      calls.push_back(boost::asio::co_spawn(state().executor(), take_and_let_go(), boost::asio::use_future));
    }
    for (auto& call : calls) call.get();
    std::lock_guard lock(locks->mutex);
    ASSERT_TRUE(locks->entries.empty()) << "round " << round;
  }
}

// Media of more than 104 MiB open through the cache like any other: one fetch, an address,
// and the entry holds exactly the plaintext (the page never needs the bytes themselves).
TEST_F(media_url, MediaAboveOneHundredAndFourMiBOpenThroughTheCacheWithOneFetch) {
  upload(pattern_bytes(10), false);  // mints the ring
  const crypto::Bytes plaintext = pattern_bytes(109'051'905, 4);
  const auto large = seed_ring_object(plaintext, ring_key(1), 1);
  const std::size_t gets = store_requests("GET");
  EXPECT_EQ(text_of(url(ref_of(large, "video/mp4"))), address_of(large.content_hash));
  EXPECT_EQ(store_requests("GET") - gets, 1u);

  const auto file = user_cache_dir() / (large.content_hash + ".mp4.enc");
  auto keys = run(state().unlocked_keys().get());
  ASSERT_TRUE(keys);
  auto reader = core::open_cache_reader(file, keys->db_key.view(), large.content_hash);
  ASSERT_TRUE(reader) << reader.error().display();
  ASSERT_EQ(reader->length, plaintext.size());
  std::size_t differing = 0;
  crypto::SecretBytes chunk;
  for (std::uint64_t i = 0; i < core::cache_chunk_count(reader->length); ++i) {
    ASSERT_TRUE(core::read_cache_chunk(*reader, i, chunk)) << "chunk " << i;
    differing += !std::equal(chunk.view().begin(), chunk.view().end(),
                             plaintext.begin() + static_cast<std::ptrdiff_t>(i * core::kCacheChunkSize));
  }
  EXPECT_EQ(differing, 0u);
  EXPECT_EQ(cache_files(), std::vector<std::filesystem::path>{file}) << "nothing but the entry is left";
  // Asked again, it is a hit.
  EXPECT_EQ(text_of(url(ref_of(large, "video/mp4"))), address_of(large.content_hash));
  EXPECT_EQ(store_requests("GET") - gets, 1u);
}

// The bytes the page may ask for are bounded: media up to the limit come whole, larger ones
// are refused before any of their plaintext is held, and are shown whole from the cache.
TEST_F(media_url, TheBytesHeldInMemoryAreBoundedAndLargerMediaShowFromTheCache) {
  const crypto::Bytes at_limit = pattern_bytes(att::kMostMediaHeldInMemory, 5);
  const crypto::Bytes over_limit = pattern_bytes(att::kMostMediaHeldInMemory + 1, 6);
  const auto small = upload(at_limit, true);
  const auto large = upload(over_limit, true);
  const auto held = [&](const messages::UploadedAttachment& up) {
    return run(att::fetch_and_open_media(handle(), up.key, up.content_hash, up.sha256, scope_of(up),
                                         att::kMostMediaHeldInMemory));
  };
  auto whole = held(small);
  ASSERT_TRUE(whole) << error_of(whole);
  EXPECT_EQ(plain(*whole), at_limit);
  EXPECT_EQ(error_of(held(large)), "media of 8388609 bytes is over the 8388608-byte limit held in memory");

  EXPECT_EQ(text_of(url(ref_of(large, "video/mp4"))), address_of(large.content_hash));
  const auto file = user_cache_dir() / (large.content_hash + ".mp4.enc");
  auto keys = run(state().unlocked_keys().get());
  ASSERT_TRUE(keys);
  auto reader = core::open_cache_reader(file, keys->db_key.view(), large.content_hash);
  ASSERT_TRUE(reader) << reader.error().display();
  ASSERT_EQ(reader->length, over_limit.size());
  crypto::Bytes shown;
  crypto::SecretBytes chunk;
  for (std::uint64_t i = 0; i < core::cache_chunk_count(reader->length); ++i) {
    ASSERT_TRUE(core::read_cache_chunk(*reader, i, chunk)) << "chunk " << i;
    ASSERT_LE(chunk.size(), core::kCacheChunkSize);
    shown.insert(shown.end(), chunk.view().begin(), chunk.view().end());
  }
  EXPECT_TRUE(shown == over_limit);
}

TEST_F(media_url, AContentScopeAddressEndsWithItsContentHashAndFailuresLeaveNoFile) {
  const auto shared = upload(pattern_bytes(2000), true);
  EXPECT_EQ(text_of(url(ref_of(shared, "image/jpeg"))), address_of(shared.content_hash));
  EXPECT_TRUE(std::filesystem::exists(user_cache_dir() / (shared.content_hash + ".jpg.enc")));

  const auto damaged = upload(pattern_bytes(400'000, 9), false);
  corrupt(damaged.key, 4'000);
  const auto failed = url(ref_of(damaged));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find("attachment decryption failed"), std::string::npos) << failed.error().display();
  EXPECT_FALSE(std::filesystem::exists(user_cache_dir() / (damaged.content_hash + ".png.enc")));
  EXPECT_TRUE(att::media_fetch_locks(state())->entries.empty());
}

// Room for a new entry is made only once it is verified: an object refused on its way in
// (here a damaged chunk of a cache that is all but full) takes nothing out of the cache, not
// an entry another call has just handed an address for, nor any older one.
TEST_F(media_url, ARefusedObjectLeavesTheEntriesAlreadyCachedInPlace) {
  const auto kept = upload(pattern_bytes(3000, 4), false);
  ASSERT_EQ(text_of(url(ref_of(kept))), address_of(kept.content_hash));
  const auto entry = user_cache_dir() / (kept.content_hash + ".png.enc");
  ASSERT_TRUE(std::filesystem::exists(entry));
  // An older entry whose size fills the budget up to a few bytes more than the kept one
  // (sparse: only its size counts).
  const auto filler = user_cache_dir() / "filler.bin.enc";
  {
    std::ofstream out(filler, std::ios::binary);
    ASSERT_TRUE(out);
  }
  std::filesystem::resize_file(filler, core::kMediaCacheBudget - std::filesystem::file_size(entry) - 1000);
  const timespec old_times[2] = {{.tv_sec = 1'000'000, .tv_nsec = 0}, {.tv_sec = 1'000'000, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, filler.c_str(), old_times, 0), 0);

  const auto damaged = upload(pattern_bytes(400'000, 5), false);
  corrupt(damaged.key, 4'000);
  const auto failed = url(ref_of(damaged));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find("attachment decryption failed"), std::string::npos) << failed.error().display();
  EXPECT_TRUE(std::filesystem::exists(entry)) << "an entry an address was handed for went";
  EXPECT_TRUE(std::filesystem::exists(filler)) << "an older entry went for an object that was refused";
  EXPECT_FALSE(std::filesystem::exists(user_cache_dir() / (damaged.content_hash + ".png.enc")));
  EXPECT_TRUE(core::media_cache_entry_sound(entry));
}

// Listing the cache folder waits on the disk: it runs on the blocking pool, so a listing held
// there leaves the task threads serving others, here a hit on another entry.
TEST_F(media_url, CacheFolderListingsRunOffTheTaskThreadsAndAHeldOneBlocksNoOtherCall) {
  const auto cached = upload(pattern_bytes(3000, 2), false);
  ASSERT_EQ(text_of(url(ref_of(cached))), address_of(cached.content_hash));
  const auto missing = upload(pattern_bytes(5000, 3), false);

  struct Listings {
    std::mutex mutex;
    std::condition_variable changed;
    int seen = 0;
    int on_task_threads = 0;
    bool released = false;
  };
  auto listings = std::make_shared<Listings>();
  auto& io = state().runtime().io();
  auto& startup = state().process().startup();
  {
    std::lock_guard lock(startup.media_lock);
    startup.media_scan_watch = [listings, &io](const std::filesystem::path&) {
      std::unique_lock lock(listings->mutex);
      ++listings->seen;
      if (io.get_executor().running_in_this_thread()) ++listings->on_task_threads;
      listings->changed.notify_all();
      // The first listing is held until the test lets it go.
      if (listings->seen == 1) listings->changed.wait(lock, [&] { return listings->released; });
    };
  }
  auto release = [&] {
    std::lock_guard lock(listings->mutex);
    listings->released = true;
    listings->changed.notify_all();
  };

  auto held = boost::asio::co_spawn(state().executor(), att::get_media_url(handle(), ref_of(missing)), boost::asio::use_future);
  {
    std::unique_lock lock(listings->mutex);
    const bool reached = listings->changed.wait_for(lock, std::chrono::seconds(30), [&] { return listings->seen >= 1; });
    if (!reached) {
      lock.unlock();
      release();
      FAIL() << "the fetch never listed the cache folder";
    }
  }
  auto other = boost::asio::co_spawn(state().executor(), att::get_media_url(handle(), ref_of(cached)), boost::asio::use_future);
  const bool other_done = other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  const bool held_waits = held.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;
  release();
  EXPECT_TRUE(other_done) << "a held listing kept a hit from being answered";
  EXPECT_TRUE(held_waits) << "the fetch answered before its listing was done";
  EXPECT_EQ(text_of(held.get()), address_of(missing.content_hash));
  if (other_done) { EXPECT_EQ(text_of(other.get()), address_of(cached.content_hash)); }
  {
    std::lock_guard lock(startup.media_lock);
    startup.media_scan_watch = nullptr;
  }
  std::lock_guard lock(listings->mutex);
  // The budget is kept once the entry is in: one listing for the miss, none for the hit,
  // and none on a task thread.
  EXPECT_EQ(listings->seen, 1);
  EXPECT_EQ(listings->on_task_threads, 0);
}

TEST_F(media_url, TheAddressNeedsTheServerAndAnUnlock) {
  const auto up = upload(pattern_bytes(2000), false);
  ASSERT_TRUE(url(ref_of(up)));
  run(core::media_server_slots(state())->port.set(std::nullopt));
  EXPECT_EQ(text_of(url(ref_of(up))), "error: media server not started") << "even for cached media";
  run(core::media_server_slots(state())->port.set(std::uint16_t{4321}));
  run(state().account().media_token.set(std::nullopt));
  EXPECT_EQ(text_of(url(ref_of(up))), "error: media server token not set; not unlocked");
  const std::string next_token(64, 'b');
  run(state().account().media_token.set(next_token));
  EXPECT_EQ(text_of(url(ref_of(up))), "http://127.0.0.1:4321/" + next_token + "/" + up.content_hash);
}

}  // namespace
}  // namespace venlox::engine::testing
