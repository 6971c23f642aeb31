/*
 * Runs real attachment uploads from the outbox table to an in-process object store, and lets tests
 * inspect or disturb what lies on either side. SetUp starts the store, then the joined group and
 * its session, then the cache folder, token and port. upload() queues bytes as an outbox row and
 * drives the upload coroutine to its end; scope_of() turns the result into the key scope needed to
 * read it back. The remaining helpers read the store's request log, damage a stored object, script
 * testbed answers and list cache files.
 */
#pragma once
// A joined group (conversation "c1", whose ring this device mints at its first upload) with
// the object store beside the testbed, a media cache folder, and an unlocked session with a
// media token: attachments are uploaded as the outbox uploads them and read back as the page
// reads them.
#include <thread>

#include "joined_group_fixture.hpp"
#include "store_fixture.hpp"
#include "venlox/core/files.hpp"
#include "venlox/core/media_cache_file.hpp"
#include "venlox/core/media_server/media_server.hpp"
#include "venlox/core/net/shared_http_client.hpp"
#include "venlox/core/net/streamed_exchange.hpp"
#include "venlox/core/startup_slots.hpp"
#include "venlox/engine/attachments/key_scope.hpp"
#include "venlox/engine/attachments/upload_stream.hpp"
#include "venlox/engine/stores/outbox_rows.hpp"

namespace venlox::engine::testing {

inline constexpr std::string_view kMediaMessage = "01HZY3K8Q4W5E6R7T8Y9ZMEDIA";
// Parentheses matter here: they give 64 times 'a', while braces would make a string of two
// characters.
inline const std::string kMediaToken(64, 'a');

class MediaTest : public JoinedGroupTest {
 protected:
  void SetUp() override {
    // The store has to exist before the base set-up, since session_config() dereferences store_
    // for its port.
    store_ = std::make_unique<store::testing::InProcessStore>(testbed_.dir() / "state");
    JoinedGroupTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the lines below would run on a state that may not be there.
    if (HasFatalFailure()) return;
    cache_root_ = dir_ / "media-cache";
    core::set_media_cache_dir(state().process().startup(), cache_root_);
    run(state().account().media_token.set(kMediaToken));
    // Only the slot's number is filled in; no media server is started here.
    run(core::media_server_slots(state())->port.set(std::uint16_t{4321}));
  }
  void TearDown() override {
    JoinedGroupTest::TearDown();
    // Released after the base tear-down, so the store outlives whatever the session still does
    // while it is being closed.
    store_.reset();
  }
  core::AppConfig session_config() override {
    core::AppConfig config = testbed_config(testbed_.https_url(""));
    config.storage_endpoint = testbed::store_origin(store_->port());
    // Addresses a test points at the testbed itself pass the origin rule too.
    config.public_media_url = testbed_.https_url("");
    return config;
  }

  // The flag stays as set until the next call; upload() sets it anew each time.
  void set_shared(bool shared) {
    testbed_.on_server_thread([&](testbed::Server& s) { s.state().deployment.attachments_shared = shared; });
  }

  // The reference fields an upload of `bytes` gives, as the outbox would send them.
  messages::UploadedAttachment upload(const crypto::Bytes& bytes, bool shared, std::string content_type = "image/png") {
    set_shared(shared);
    // Each upload gets its own message id of the usual 26 characters: the first 24 of
    // kMediaMessage and a two-digit counter, so the first one ends in "ZMED01". From the hundredth
    // upload on, the id would be one character longer.
    const std::string message_id = std::string(kMediaMessage.substr(0, 24)) + fmt::format("{:02d}", ++uploads_);
    outbox::OutboxAttachmentMeta meta{.filename = "f", .content_type = content_type, .size = bytes.size()};
    auto queued = under_db_lock(state(), [&](core::db::Connection& db) {
      return outbox::insert_outbox_attachment(db, message_id, 0, meta, bytes);
    });
    EXPECT_TRUE(queued) << queued.error().display();
    // The row is read back instead of being built by hand, so the upload starts from what the
    // outbox table really holds.
    auto rows = under_db_lock(state(), [&](core::db::Connection& db) {
      return outbox::read_outbox_attachment_rows(db, message_id);
    });
    EXPECT_TRUE(rows && !rows->empty());
    attachments::UploadRequest request{.message_id = message_id,
                                       .index = 0,
                                       .row = rows->at(0),
                                       .scope = file_keys::UploadKeyScope::conversation(kConversation)};
    attachments::UploadHooks hooks;
    // Replaces the wait with a coroutine that finishes at once, so pauses taken through this hook
    // cost the test no time.
    hooks.claim_sleep = [](std::chrono::milliseconds) -> boost::asio::awaitable<void> { co_return; };
    auto uploaded = run(attachments::upload_attachment_stream(handle(), std::move(request), std::move(hooks)));
    EXPECT_TRUE(uploaded) << uploaded.error().display();
    return uploaded ? *uploaded : messages::UploadedAttachment{};
  }
  // Scheme 2 needs no conversation or key version to find its key; for other schemes both are
  // carried over from the upload's result.
  static attachments::AttachmentKeyScope scope_of(const messages::UploadedAttachment& up) {
    if (up.scheme_version == 2) return attachments::ContentKeyScope{};
    return attachments::ConversationKeyScope{kConversation, static_cast<std::uint64_t>(up.key_version)};
  }

  // The object requests the store has seen with this method.
  std::size_t store_requests(std::string_view method) {
    auto client = core::net::shared_http_client(state().process().net(), nullptr);
    std::string received;
    core::net::StreamedRequest request{.method = "GET",
                                       .url = testbed::store_origin(store_->port()) + "/_test/store/requests"};
    // The body arrives in pieces that may cut the JSON anywhere, so they are joined before
    // parsing.
    request.on_body = [&received](crypto::ByteView piece) {
      received.append(reinterpret_cast<const char*>(piece.data()), piece.size());
      return true;
    };
    auto answered = core::net::exchange_streamed(*client, request);
    EXPECT_TRUE(answered);
    std::size_t n = 0;
    const auto log = nlohmann::json::parse(received);
    // The comparison yields 0 or 1, so the sum is the number of entries with exactly this method.
    for (const auto& entry : log["requests"]) n += entry["method"].get<std::string>() == method;
    return n;
  }
  // Flips one bit of the stored object at `offset`.
  void corrupt(const std::string& key, std::uint64_t offset) {
    // Works on the store's file directly, so the change makes no object request. The directory
    // must be the one the store was opened on in SetUp.
    const auto file = testbed::object_file(testbed_.dir() / "state", testbed::kStoreBucket, key);
    ASSERT_TRUE(file);
    auto bytes = core::read_file_bytes(*file);
    // The offset counts from 0 and must lie inside the object. The size stays the same after the
    // flip, and a second call with the same offset restores the original byte.
    ASSERT_TRUE(bytes && bytes->size() > offset);
    (*bytes)[offset] ^= 0x01;
    ASSERT_TRUE(core::write_private_file(*file, std::span<const std::uint8_t>(bytes->data(), bytes->size())));
  }
  // The next `times` answers of `path` with a method.
  void override_answer(std::string path, std::optional<std::string> method, unsigned status, std::string body,
                       std::optional<std::uint64_t> declared = std::nullopt, std::size_t pad_to = 0, unsigned times = 1) {
    // The lambda moves out of this function's parameters by reference, so it has to run once,
    // before the function returns.
    testbed_.on_server_thread([&](testbed::Server& s) {
      s.state().controls.add(testbed::Control{.kind = testbed::ControlKind::override_answer,
                                              .path = std::move(path),
                                              .method = std::move(method),
                                              .uses_left = times,
                                              .status = status,
                                              .body = std::move(body),
                                              .pad_to = pad_to,
                                              .declared_length = declared});
    });
  }
  std::filesystem::path user_cache_dir() { return cache_root_ / std::string(core::kAnonCacheUser); }
  std::vector<std::filesystem::path> cache_files() {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    // With the error code passed, a folder that does not exist yet gives an empty list instead of
    // an exception. The order of the entries is unspecified.
    for (const auto& e : std::filesystem::directory_iterator(user_cache_dir(), ec)) out.push_back(e.path());
    return out;
  }

  std::unique_ptr<store::testing::InProcessStore> store_;
  std::filesystem::path cache_root_;
  int uploads_ = 0;
};

// Repeatable bytes that look random: the same seed gives the same sequence, and a shorter result
// is a prefix of a longer one. With seed 7 the first state is 7 * 1664525 + 1013904223 =
// 1025555898, whose top byte is 61.
inline crypto::Bytes pattern_bytes(std::size_t n, std::uint8_t seed = 7) {
  crypto::Bytes out(n);
  std::uint32_t x = seed;
  for (auto& b : out) {
    // Unsigned overflow wraps modulo 2^32, which the generator relies on. The top byte is taken
    // because the lowest eight bits would repeat after at most 256 steps.
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

}  // namespace venlox::engine::testing
