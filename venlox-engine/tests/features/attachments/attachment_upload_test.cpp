// Queued attachments uploaded against the in-process testbed and the object store beside
// it, from a joined group whose file key ring this device can mint: the streamed upload's
// limits and shapes, rows that change while they are read, content-keyed objects stored
// once, the leftover sweep, cancellation, and the link-preview image put into its preview.
#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <cstring>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "../../support/file_keystate_record.hpp"
#include "../../support/joined_group_fixture.hpp"
#include "../../support/picture_fixtures.hpp"
#include "store_fixture.hpp"
#include "venlox/core/db/link_preview.hpp"
#include "venlox/core/ds/attachment_calls.hpp"
#include "venlox/core/ds/edit_calls.hpp"
#include "venlox/core/files.hpp"
#include "venlox/core/staged_attachments.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/engine/attachments/link_preview_upload.hpp"
#include "venlox/engine/attachments/object_format.hpp"
#include "venlox/engine/attachments/upload_stream.hpp"
#include "venlox/engine/messages/message_content.hpp"
#include "venlox/engine/outbox/outbox_bookkeeping.hpp"
#include "venlox/engine/outbox/outbox_flush.hpp"
#include "venlox/engine/outbox/send_message.hpp"
#include "venlox/engine/stores/message_store/message_row.hpp"
#include "venlox/engine/stores/outbox_rows.hpp"
#include "venlox/testbed/object_collection.hpp"

// A folder's listing can fail part-way (an I/O error). A test arms its own thread's readdir to
// answer EIO once this many entries (other than "." and "..") have been listed.
namespace {
// Negative means off, zero means the next call fails, and a positive number counts down. Being per
// thread, it leaves directory listings on the runtime's and the server's threads alone.
thread_local int listing_entries_before_error = -1;
}

// Defined in the test program with C linkage, this takes the place of the C library's readdir for
// calls bound through the dynamic linker, which is how directory iterators reach it. With the
// counter off it passes each call straight through.
extern "C" struct dirent* readdir(DIR* dir) {
  using Readdir = struct dirent* (*)(DIR*);
  // RTLD_NEXT finds the definition after this one, the C library's own. Looking the name up in the
  // ordinary way would find this function again and recurse.
  static const auto next = reinterpret_cast<Readdir>(dlsym(RTLD_NEXT, "readdir"));
  // readdir returns null both at the end of a folder and on an error, and errno alone tells them
  // apart. Without EIO the caller would take this for a normal end.
  if (listing_entries_before_error == 0) {
    errno = EIO;
    return nullptr;
  }
  struct dirent* entry = next(dir);
  // "." and ".." may come at any point in the listing, so they are not counted. With the counter
  // at 1, exactly one real entry is handed out before the error.
  if (entry && listing_entries_before_error > 0 && std::strcmp(entry->d_name, ".") != 0 &&
      std::strcmp(entry->d_name, "..") != 0)
    --listing_entries_before_error;
  return entry;
}

namespace venlox::engine::testing {
namespace {

namespace att = attachments;
namespace asio = boost::asio;

// Every queued row in the upload tests belongs to this message, and the helpers below filter by
// it.
constexpr std::string_view kUploadMessage = "01HZY3K8Q4W5E6R7T8Y9ZABCDE";

// Runs a joined group's session with an object store next to the testbed. Tests put rows straight
// into the outbox table, upload one by its position, and then look at the result, the requests the
// testbed saw and the files in the store's folder.
class AttachmentUploadTest : public JoinedGroupTest {
 protected:
  void SetUp() override {
    // The store has to exist before the base class sets up the session, because session_config()
    // reads its port. It keeps its objects under the testbed's own state folder, where stored()
    // looks for them.
    store_ = std::make_unique<store::testing::InProcessStore>(testbed_.dir() / "state");
    JoinedGroupTest::SetUp();
  }
  void TearDown() override {
    // The reverse of SetUp: the session ends first, so nothing is still talking to the store when
    // it goes away.
    JoinedGroupTest::TearDown();
    store_.reset();
  }
  core::AppConfig session_config() override {
    core::AppConfig config = testbed_config(testbed_.https_url(""));
    config.storage_endpoint = testbed::store_origin(store_->port());
    return config;
  }

  // Switches the deployment between the two object formats. True gives content-keyed objects,
  // scheme version 2; false gives objects sealed under the conversation's file key ring, scheme
  // version 1.
  void set_shared(bool shared) {
    testbed_.on_server_thread([&](testbed::Server& s) { s.state().deployment.attachments_shared = shared; });
  }
  // A queued attachment row at `position` holding `sql` (an expression over ?3, the size).
  void queue_sql(std::int64_t position, const std::string& content_type, const std::string& data_sql, std::int64_t n,
                 const std::string& extra_columns = "", const std::string& extra_values = "") {
    // SQLite builds the blob itself from zeroblob or randomblob, so even a row of a hundred
    // megabytes needs no buffer in the test. The SQL text is pasted into the statement, with the
    // size available to it as ?3.
    auto done = under_db_lock(state(), [&](core::db::Connection& db) {
      return db.execute("INSERT INTO outbox_attachment (message_id, position, filename, content_type, data" +
                            extra_columns + ") VALUES (?1, ?2, 'f', ?4, " + data_sql + extra_values + ")",
                        {kUploadMessage, position, n, std::string_view(content_type)});
    });
    ASSERT_TRUE(done) << done.error().display();
  }
  void queue_bytes(std::int64_t position, const std::string& content_type, const crypto::Bytes& bytes,
                   std::optional<std::string> blurhash = {}, std::optional<std::uint32_t> w = {},
                   std::optional<std::uint32_t> h = {}) {
    // Goes through the engine's own insert, with the size in the metadata taken from the bytes so
    // that the two agree.
    outbox::OutboxAttachmentMeta meta{.filename = "f", .content_type = content_type, .blurhash = blurhash,
                                      .width = w, .height = h, .size = bytes.size()};
    auto done = under_db_lock(state(), [&](core::db::Connection& db) {
      return outbox::insert_outbox_attachment(db, kUploadMessage, position, meta, bytes);
    });
    ASSERT_TRUE(done) << done.error().display();
  }
  // Changes the data of every row of the message. With no rows queued the update matches nothing
  // and still succeeds, which lets table tests call it before their first row exists.
  void replace_data(const std::string& data_sql) {
    auto done = under_db_lock(state(), [&](core::db::Connection& db) {
      return db.execute("UPDATE outbox_attachment SET data = " + data_sql + " WHERE message_id = ?1", {kUploadMessage});
    });
    ASSERT_TRUE(done) << done.error().display();
  }
  std::vector<outbox::OutboxAttachmentRow> listed() {
    auto rows = under_db_lock(state(), [](core::db::Connection& db) {
      return outbox::read_outbox_attachment_rows(db, kUploadMessage);
    });
    EXPECT_TRUE(rows) << rows.error().display();
    return rows ? *rows : std::vector<outbox::OutboxAttachmentRow>{};
  }
  // This is a plain function that returns a coroutine. The row is therefore listed and the request
  // built at once on the calling thread, while the upload itself starts when the result is run.
  // The index is used as a place in the listing, so positions must be queued from 0 without gaps.
  asio::awaitable<core::CoreResult<messages::UploadedAttachment>> upload_task(std::int64_t index,
                                                                             att::UploadHooks hooks = {}) {
    const auto rows = listed();
    att::UploadRequest request{.message_id = std::string(kUploadMessage),
                               .index = index,
                               .row = rows.at(static_cast<std::size_t>(index)),
                               .scope = file_keys::UploadKeyScope::conversation(kConversation)};
    // Any pause between claims ends at once, so no test waits in real time.
    hooks.claim_sleep = [](std::chrono::milliseconds) -> asio::awaitable<void> { co_return; };
    return att::upload_attachment_stream(handle(), std::move(request), std::move(hooks));
  }
  core::CoreResult<messages::UploadedAttachment> upload(std::int64_t index = 0, att::UploadHooks hooks = {}) {
    return run(upload_task(index, std::move(hooks)));
  }
  // A hook that changes the row once, after the first piece of the encrypt pass.
  att::UploadHooks change_after_first_piece(std::string data_sql) {
    att::UploadHooks hooks;
    // The SQL is captured by copy because the hook runs long after this function has returned. A
    // coroutine lambda reads its captures from the lambda object, so the hooks must stay alive
    // until the upload is over.
    hooks.after_piece = [this, data_sql](int pass, std::uint32_t pieces) -> asio::awaitable<void> {
      if (pass == 1 && pieces == 1) {
        auto& slot = *state().db();
        // The hook runs inside the upload's own coroutine, so it awaits the lock instead of
        // blocking a runtime thread. The upload must have let go of the database between pieces,
        // or this wait would never end; that gap is what lets a row change under it.
        auto turn = co_await slot.mutex.lock();
        auto done = slot.connection->execute("UPDATE outbox_attachment SET data = " + data_sql + " WHERE message_id = ?1",
                                             {kUploadMessage});
        EXPECT_TRUE(done);
      }
    };
    return hooks;
  }
  // Reads the object straight from the store's folder, without a request. An object that is absent
  // or unreadable gives nullopt, whereas a stored empty object gives empty bytes.
  std::optional<crypto::Bytes> stored(const std::string& key) {
    const auto file = testbed::object_file(testbed_.dir() / "state", testbed::kStoreBucket, key);
    if (!file) return std::nullopt;
    auto bytes = core::read_file_bytes(*file);
    if (!bytes) return std::nullopt;
    return crypto::Bytes(bytes->begin(), bytes->end());
  }
  std::size_t requests_to(std::string_view path) { return bodies_sent_to(path).size(); }
  // The error code overload turns a missing folder into an empty list, so tests can ask before any
  // upload has created it.
  std::vector<std::filesystem::path> tmp_files() {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(att::upload_tmp_dir(state()), ec)) out.push_back(e.path());
    return out;
  }
  // Success gets a text of its own, so a table of cases can compare outcomes as plain strings.
  static std::string error_of(const core::CoreResult<messages::UploadedAttachment>& r) {
    return r ? std::string("(uploaded)") : r.error().display();
  }

  std::unique_ptr<store::testing::InProcessStore> store_;
};
using attachment_upload = AttachmentUploadTest;

TEST_F(attachment_upload, AnEmptyFileIsAnEmptyObjectInEitherFormat) {
  queue_sql(0, "application/octet-stream", "zeroblob(?3)", 0);
  for (const bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "content-keyed" : "ring-keyed");
    set_shared(shared);
    auto up = upload();
    ASSERT_TRUE(up) << error_of(up);
    EXPECT_EQ(up->size, 0u);
    // The digest is that of the plaintext, here of no bytes at all, and is the same in both
    // formats.
    EXPECT_EQ(up->sha256, api::hex_encode(crypto::hash(crypto::HashAlg::Sha256, crypto::Bytes{})));
    EXPECT_EQ(up->scheme_version, shared ? 2 : 1);
    if (shared) { EXPECT_EQ(up->content_hash, att::content_hash_of(crypto::Bytes{})); }
    else EXPECT_EQ(up->key_version, 1);
    EXPECT_EQ(up->key, att::media_object_key(up->content_hash));
    EXPECT_EQ(up->url, testbed::store_origin(store_->port()) + "/" + up->key);
    // No plaintext means no chunks and so no authentication tags either: the stored object has
    // zero length, but it does exist.
    EXPECT_EQ(stored(up->key), crypto::Bytes{});
  }
  EXPECT_TRUE(tmp_files().empty());
}

TEST_F(attachment_upload, TheLargestFileIsUploadedAndOneByteMoreIsRefusedBeforeAPermit) {
  set_shared(false);
  // 109,051,904 bytes are 104 MiB, or 26 full chunks of 4 MiB. The second row is one byte over.
  queue_sql(0, "application/octet-stream", "zeroblob(?3)", 109'051'904);
  queue_sql(1, "application/octet-stream", "zeroblob(?3)", 109'051'905);
  auto& permits = att::upload_slots(state()).uploads;
  std::vector<core::AsyncSemaphore::Permit> held;
  // Takes all three upload permits. The check on the last one proves they were really obtained;
  // otherwise the refused upload could have had a permit and the test would show nothing.
  for (int i = 0; i < 3; ++i) held.push_back(permits.try_acquire());
  ASSERT_TRUE(held[2]);
  auto refused = upload(1);  // every permit is taken: only a refusal before the wait returns
  EXPECT_EQ(error_of(refused), "attachment is 109051905 bytes; the limit is 109051904 bytes");
  EXPECT_EQ(requests_to(core::kR2PresignPath), 0u);
  // Gives the permits back, without which the next upload would wait for ever.
  held.clear();
  auto largest = upload(0);
  ASSERT_TRUE(largest) << error_of(largest);
  EXPECT_EQ(largest->size, 109'051'904u);
  const auto presigns = bodies_sent_to(core::kR2PresignPath);
  ASSERT_EQ(presigns.size(), 1u);
  // The presign request has to name the size of the sealed object, not of the file, since the
  // sealed bytes are what the store receives.
  EXPECT_NE(presigns[0].find(std::to_string(att::sealed_object_size(109'051'904))), std::string::npos) << presigns[0];
  const auto object = stored(largest->key);
  ASSERT_TRUE(object);
  // Each of the 26 chunks grows by a 16-byte tag, so the object is 416 bytes longer than the file:
  // 109,052,320 in all.
  EXPECT_EQ(object->size(), 109'051'904u + 26 * 16);
}

TEST_F(attachment_upload, ImagesUpTo24MiBGetTheirMetadataComputed) {
  auto padded = [](std::size_t total) {
    auto png = png_of(pattern(40, 20));  // a reader stops at the picture's end; the rest is padding
    png.resize(total, 0);
    return png;
  };
  // 25,165,824 bytes are exactly 24 MiB, and the next row is one byte more. Both hold the same
  // readable picture, so only the size can make the difference.
  queue_bytes(0, "image/png", padded(25'165'824));
  queue_bytes(1, "image/png", padded(25'165'825));
  auto at_limit = upload(0);
  ASSERT_TRUE(at_limit) << error_of(at_limit);
  EXPECT_EQ(at_limit->width, 40u);
  EXPECT_EQ(at_limit->height, 20u);
  ASSERT_TRUE(at_limit->blurhash);
  // A BlurHash of 28 characters has twelve components: six characters for the size, the maximum
  // and the average colour, then two for each of the other eleven.
  EXPECT_EQ(at_limit->blurhash->size(), 28u);
  auto over = upload(1);
  // Above the limit the image is still uploaded, only without dimensions and BlurHash.
  ASSERT_TRUE(over) << error_of(over);
  EXPECT_FALSE(over->width);
  EXPECT_FALSE(over->blurhash);
}

TEST_F(attachment_upload, ARowWithAllThreeValuesTakesNoImagePermit) {
  const auto png = png_of(pattern(30, 10));
  // The rows claim 300 by 100 while the picture is 30 by 10, so a result shows whether its numbers
  // were computed from the picture.
  queue_bytes(0, "image/png", png, "LKO2?U%2Tw=w]~RBVZRi};RPxuwH", 300, 100);
  queue_bytes(1, "image/png", png, std::nullopt, 300, 100);
  {
    // The image permit is held elsewhere: an upload that wanted it would wait for ever.
    auto held = att::upload_slots(state()).images.try_acquire();
    ASSERT_TRUE(held);
    auto complete = upload(0);
    ASSERT_TRUE(complete) << error_of(complete);
    EXPECT_FALSE(complete->width) << "the row's own values stand";
  }
  // The block above has ended and released the image permit, which this upload needs because its
  // row lacks a BlurHash.
  auto lacking = upload(1);
  ASSERT_TRUE(lacking) << error_of(lacking);
  EXPECT_EQ(lacking->width, 30u) << "all three are computed when one is missing";
  EXPECT_EQ(lacking->height, 10u);
  EXPECT_TRUE(lacking->blurhash);
}

TEST_F(attachment_upload, EightMiBAreTwoFullChunks) {
  set_shared(false);
  // 8,388,608 bytes are exactly two chunks of 4,194,304. An exact multiple is the case where a
  // careless loop would add an empty third chunk.
  queue_sql(0, "application/octet-stream", "randomblob(?3)", 8'388'608);
  std::vector<std::uint32_t> pieces;
  att::UploadHooks hooks;
  hooks.after_piece = [&pieces](int pass, std::uint32_t n) -> asio::awaitable<void> {
    // Pass 1 is the encrypt pass; counting pieces from another pass as well would repeat the
    // numbers.
    if (pass == 1) pieces.push_back(n);
    co_return;
  };
  auto up = upload(0, hooks);
  ASSERT_TRUE(up) << error_of(up);
  EXPECT_EQ(pieces, (std::vector<std::uint32_t>{1, 2}));
  const auto object = stored(up->key);
  ASSERT_TRUE(object);
  // Two chunks, each with its 16-byte tag, add 32 bytes.
  EXPECT_EQ(object->size(), 8'388'608u + 32);
}

TEST_F(attachment_upload, ARowChangedWhileItIsReadFailsTheUpload) {
  struct Case {
    const char* name;
    bool shared;
    std::string replacement;
    std::string error;  // empty: uploaded
  };
  // Ten million bytes are read as two pieces of 4,194,304 and one of 1,611,392, so a change after
  // the first piece meets a read with two pieces still to come. A new length fails the upload.
  // With the length unchanged, the content-keyed upload notices because it hashed the bytes
  // beforehand, while the ring-keyed one has no earlier hash to compare and goes through.
  const std::vector<Case> cases = {
      {"grew", true, "zeroblob(20000000)", "attachment grew while it was read"},
      {"shrank", false, "zeroblob(5000000)", "attachment is 5000000 bytes, not the 10000000 stored"},
      {"changed, content-keyed", true, "randomblob(10000000)", "attachment changed while it was read"},
      {"changed, ring-keyed", false, "randomblob(10000000)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_shared(c.shared);
    replace_data("zeroblob(0)");
    auto cleared = under_db_lock(state(), [](core::db::Connection& db) { return db.execute("DELETE FROM outbox_attachment"); });
    ASSERT_TRUE(cleared);
    queue_sql(0, "application/octet-stream", "zeroblob(?3)", 10'000'000);
    auto up = upload(0, change_after_first_piece(c.replacement));
    EXPECT_EQ(error_of(up), c.error.empty() ? "(uploaded)" : c.error);
    // Reached by the ring-keyed case with an unchanged length, the one that uploads.
    if (up) {
      // What was read: the first piece of zeros, the rest of the new bytes.
      auto now = under_db_lock(state(), [](core::db::Connection& db) {
        return db.query_optional_text("SELECT hex(data) FROM outbox_attachment", {});
      });
      ASSERT_TRUE(now && *now);
      auto bytes = api::hex_decode(**now);
      ASSERT_TRUE(bytes);
      // Rebuilds what the upload actually read: zeros for the first piece of 4,194,304 bytes,
      // taken before the change, and the row's present bytes after it. The reported digest must
      // describe that mixture, since that is what was sealed.
      std::fill(bytes->begin(), bytes->begin() + 4'194'304, 0);
      EXPECT_EQ(up->sha256, api::hex_encode(crypto::hash(crypto::HashAlg::Sha256, *bytes)));
    }
    EXPECT_TRUE(tmp_files().empty());
  }
}

TEST_F(attachment_upload, TheSameBytesTwiceAreOneContentKeyedObject) {
  // The random bytes are generated once, when the row is inserted, so both uploads read the same
  // content.
  queue_sql(0, "application/octet-stream", "randomblob(?3)", 300'000);
  auto first = upload();
  auto second = upload();
  ASSERT_TRUE(first && second) << error_of(first) << error_of(second);
  EXPECT_EQ(first->key, second->key);
  EXPECT_EQ(first->content_hash, second->content_hash);
  EXPECT_EQ(requests_to(core::kR2PresignPath), 1u) << "the second claim finds the object stored";
  const auto object = stored(first->key);
  ASSERT_TRUE(object);
  // The content hash is taken over the sealed object as stored, not over the plaintext.
  EXPECT_EQ(att::content_hash_of(*object), first->content_hash);
}

TEST_F(attachment_upload, LeftoversOlderThanSixHoursAreSwept) {
  const auto dir = att::upload_tmp_dir(state());
  ASSERT_TRUE(core::create_private_dir(dir));
  const auto now = std::filesystem::file_time_type::clock::now();
  // Six hours are 21,600 seconds. The first file is one second past that; the second, at five
  // hours, leaves an hour to spare, so the time the test itself takes cannot push it over the
  // limit.
  for (const auto& [name, age] : {std::pair{"old.enc", std::chrono::seconds(21'601)}, std::pair{"kept.enc", std::chrono::seconds(18'000)}}) {
    ASSERT_TRUE(core::write_private_file(dir / name, std::string_view("x")));
    std::filesystem::last_write_time(dir / name, now - age);
  }
  queue_sql(0, "application/octet-stream", "randomblob(?3)", 1000);
  // The sweep is not called here: the upload runs it. The listing afterwards also shows that the
  // upload removed its own object file.
  ASSERT_TRUE(upload());
  EXPECT_EQ(tmp_files(), std::vector<std::filesystem::path>{dir / "kept.enc"});
}

TEST_F(attachment_upload, AListingErrorEndsTheSweepWithoutThrowing) {
  const auto dir = att::upload_tmp_dir(state());
  ASSERT_TRUE(core::create_private_dir(dir));
  const auto now = std::filesystem::file_time_type::clock::now();
  for (const auto* name : {"a.enc", "b.enc"}) {
    ASSERT_TRUE(core::write_private_file(dir / name, std::string_view("x")));
    std::filesystem::last_write_time(dir / name, now - std::chrono::hours(7));
  }
  // The counter belongs to this thread, so the sweep is called directly; inside an upload it would
  // run on a runtime thread and never see the error. One entry is listed, then the next read
  // fails.
  listing_entries_before_error = 1;
  EXPECT_NO_THROW(att::sweep_upload_leftovers(dir, now));
  // Switched off before tmp_files(), which lists the same folder through the same readdir and
  // would fail as well.
  listing_entries_before_error = -1;
  // Which of the two files is listed first is up to the file system, so only the number left is
  // checked.
  EXPECT_EQ(tmp_files().size(), 1u) << "the entry listed before the error is swept, the other waits";
  att::sweep_upload_leftovers(dir, now);
  EXPECT_TRUE(tmp_files().empty());
}

// The plaintext piece buffer is zero when its memory goes back, whichever way the upload
// ends: a failure after the pre-hash filled it (no folder for the object file), a failure in
// the encrypt pass, a failure at the store, and a success.
TEST_F(attachment_upload, ThePlaintextBufferIsWipedOnEveryWayOut) {
  // One way for an upload to end, with a step that brings the failure about and another that
  // undoes it, so the next case starts from a working folder.
  struct Case {
    std::string name;
    bool shared;
    std::function<void()> break_it;
    std::function<void()> mend_it;
    bool succeeds;
  };
  const auto tmp_dir = att::upload_tmp_dir(state());
  const std::vector<Case> cases = {
      {"no object file", true,
       [&] {
         // A regular file at the folder's path makes it impossible to create the object file
         // inside it. By then the content-keyed pre-hash has already put plaintext into the
         // buffer.
         std::filesystem::remove_all(tmp_dir);
         std::ofstream(tmp_dir) << "a file where the folder goes";
       },
       [&] { std::filesystem::remove(tmp_dir); }, false},
      {"row changed while sealed", false, [] {}, [] {}, false},
      {"store refuses the object", false,
       [&] {
         // A single 503 for the presign request fails the upload after sealing is done; being used
         // once, it does not reach the next case.
         testbed_.on_server_thread([](testbed::Server& s) {
           s.state().controls.add(testbed::Control{.kind = testbed::ControlKind::override_answer,
                                                   .path = std::string(core::kR2PresignPath),
                                                   .uses_left = 1,
                                                   .status = 503,
                                                   .body = R"({"error":"unavailable"})"});
         });
       },
       [] {}, false},
      {"uploaded", true, [] {}, [] {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    replace_data("randomblob(5000000)");
    // The first case finds no row and queues one. Later cases reuse it with the fresh random bytes
    // from the update above, which also undoes the length change made by the second case.
    if (listed().empty()) queue_sql(0, "application/octet-stream", "randomblob(?3)", 5'000'000);
    set_shared(c.shared);
    c.break_it();
    std::vector<std::size_t> released_sizes;
    std::vector<bool> released_zero;
    // 5,000,001 is one byte more than the row held, so the upload fails in its encrypt pass with a
    // full first piece already read into the buffer.
    att::UploadHooks hooks = c.name == "row changed while sealed" ? change_after_first_piece("randomblob(5000001)")
                                                                  : att::UploadHooks{};
    // Called with the buffer as it is being let go. The contents are checked inside the hook
    // because the span cannot be relied on once the memory is gone.
    hooks.plain_buffer_released = [&](std::span<const std::uint8_t> bytes) {
      released_sizes.push_back(bytes.size());
      released_zero.push_back(std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; }));
    };
    auto up = upload(0, hooks);
    // Undone before the checks, so that a failed assertion does not leave a file standing where
    // the folder belongs.
    c.mend_it();
    EXPECT_EQ(up.has_value(), c.succeeds) << error_of(up);
    ASSERT_EQ(released_sizes.size(), 1u) << "one buffer, let go once";
    // The buffer is a whole chunk long even when the last piece is shorter, and the zero check
    // covers all of it, not just the part last filled.
    EXPECT_EQ(released_sizes[0], att::kChunkPlainBytes);
    EXPECT_TRUE(released_zero[0]) << "plaintext left in the buffer as it was freed";
  }
}

TEST_F(attachment_upload, ACancelledUploadLeavesNoFileAndFreesItsPermit) {
  queue_sql(0, "application/octet-stream", "randomblob(?3)", 9'000'000);
  queue_sql(1, "application/octet-stream", "randomblob(?3)", 1000);
  auto& permits = att::upload_slots(state()).uploads;
  std::vector<core::AsyncSemaphore::Permit> held;
  // Two of the three permits are held here, so the stalled upload has the last one and the final
  // upload can succeed only if cancelling gave it back.
  for (int i = 0; i < 2; ++i) held.push_back(permits.try_acquire());
  // The upload stalls in its encryption pass until it is cancelled, or, should the cancel not
  // reach it, until the limit, after which it goes on and the test fails instead of hanging.
  constexpr auto kStallLimit = std::chrono::seconds(30);
  std::promise<void> in_encrypt_pass;
  att::UploadHooks stalls;
  stalls.after_piece = [&in_encrypt_pass, kStallLimit](int pass, std::uint32_t pieces) -> asio::awaitable<void> {
    // Stalls once, at the first piece of the encrypt pass. A second set_value() on the promise
    // would throw.
    if (pass != 1 || pieces != 1) co_return;
    in_encrypt_pass.set_value();
    // The timer is the point the cancellation acts on: its wait is aborted and throws, which
    // unwinds the upload's coroutine from the inside.
    asio::steady_timer stall(co_await asio::this_coro::executor, kStallLimit);
    co_await stall.async_wait(asio::use_awaitable);
  };
  asio::cancellation_signal cancel;
  // The signal's slot is bound to the spawned coroutine, and the result, or the exception that
  // ended it, arrives through the future.
  auto stalled = asio::co_spawn(runtime_.executor(), upload_task(0, stalls),
                                asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ASSERT_EQ(in_encrypt_pass.get_future().wait_for(kStallLimit), std::future_status::ready) << "no encryption pass";
  EXPECT_EQ(tmp_files().size(), 1u) << "the object file exists while the upload runs";
  // A cancellation signal is not made for use from several threads at once, so it is emitted on
  // the runtime's executor and not from the test's thread.
  asio::post(runtime_.executor(), [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  // Twice the stall limit leaves time for the fallback: if the cancel is missed, the timer runs
  // out, the upload finishes, and the next check fails instead of the test hanging.
  ASSERT_EQ(stalled.wait_for(2 * kStallLimit), std::future_status::ready);
  EXPECT_THROW(stalled.get(), boost::system::system_error);
  EXPECT_TRUE(tmp_files().empty());
  auto fourth = upload(1);  // two permits held here, the third back from the cancelled upload
  EXPECT_TRUE(fourth) << error_of(fourth);
}

// ---- The outbox send of a message with files

class attachment_upload_send : public AttachmentUploadTest {
 protected:
  // Sends a real message with two staged files: the caller's bytes first, then 5,000 bytes marked
  // sensitive. The message id is fixed to kUploadMessage, so the fixture's row helpers apply to
  // this message too.
  core::CoreResult<message_store::MessageRow> send_with_file(const crypto::Bytes& bytes, std::string_view content_type) {
    auto staged = core::stage_attachment_bytes(state().process().staged(), bytes);
    EXPECT_TRUE(staged);
    outbox::SendMessageRequest request{.conversation_id = kConversation,
                                       .sender_id = kMlsUser,
                                       .content = "two files",
                                       .message_id = std::string(kUploadMessage)};
    auto second = core::stage_attachment_bytes(state().process().staged(), crypto::Bytes(5000, 7));
    EXPECT_TRUE(second);
    request.attachments = {outbox::OutgoingAttachment{.staged_id = staged->id, .filename = "one.png",
                                                      .content_type = std::string(content_type)},
                           outbox::OutgoingAttachment{.staged_id = second->id, .filename = "two.bin",
                                                      .content_type = "application/octet-stream",
                                                      .sensitive = true}};
    return run(outbox::run_send_message(handle(), std::move(request)));
  }
  // A failed query, no row and an SQL NULL all come back as nullopt.
  std::optional<std::string> stored_text(const std::string& sql) {
    auto text = under_db_lock(state(), [&](core::db::Connection& db) { return db.query_optional_text(sql, {}); });
    return text ? *text : std::nullopt;
  }
};

TEST_F(attachment_upload_send, FilesAreUploadedInOrderAndTheirReferencesSent) {
  const auto png = png_of(pattern(64, 32));
  auto sent = send_with_file(png, "image/png");
  ASSERT_TRUE(sent) << sent.error().display();
  // An empty send state means the message has gone out; one still waiting would read "pending".
  EXPECT_FALSE(sent->send_state);
  const auto content = stored_text(std::string("SELECT content FROM message WHERE id = '") + std::string(kUploadMessage) + "'");
  ASSERT_TRUE(content);
  EXPECT_EQ(messages::text_from_content(*content), "two files");
  const auto json = nlohmann::json::parse(*content);
  ASSERT_EQ(json["_att"].size(), 2u);
  const auto& picture = json["_att"][0];
  EXPECT_EQ(picture["name"], "one.png");
  EXPECT_EQ(picture["w"], 64);
  EXPECT_EQ(picture["h"], 32);
  // This test leaves the deployment setting alone, so version 2 shows that the testbed starts out
  // with content-keyed objects.
  EXPECT_EQ(picture["v"], 2);
  EXPECT_EQ(picture["sha"], api::hex_encode(crypto::hash(crypto::HashAlg::Sha256, png)));
  EXPECT_EQ(json["_att"][1]["name"], "two.bin");
  EXPECT_EQ(json["_att"][1]["sens"], true);
  EXPECT_EQ(json["_att"][1]["size"], 5000);
  // group_concat over no rows is NULL, so nullopt means that the message has no queued files left.
  EXPECT_EQ(stored_text("SELECT group_concat(filename) FROM outbox_attachment"), std::nullopt)
      << "the staged rows went with the new content";
  // Four requests for two files: one for each object by the upload, then one for each reference
  // once the message names it.
  EXPECT_EQ(requests_to(core::kAttachmentRegisterPath), 2u + 2u) << "each object once, and each reference with the message";
}

// A send stopped after the first of two files finished: the retry uploads only the second,
// and the message names the first file's object from the first attempt. An object the
// service no longer holds (collected while nothing named it) is uploaded again instead.
TEST_F(attachment_upload_send, ARetryUploadsOnlyTheFilesNotFinishedBefore) {
  struct Case {
    std::string name;
    bool shared;
    bool collected_between;
    std::vector<std::int64_t> retried;  // the files the retry uploads
  };
  // Random bytes are queued anew for every case. In the first two the retry finds file 0 finished
  // and uploads file 1; in the third the object of file 0 is gone, so both are uploaded.
  const std::vector<Case> cases = {
      {"ring-keyed", false, false, {1}},
      {"content-keyed", true, false, {1}},
      {"first object collected", false, true, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_shared(c.shared);
    ASSERT_TRUE(under_db_lock(state(), [](core::db::Connection& db) {
      return db.execute("DELETE FROM outbox_attachment WHERE message_id = ?1", {kUploadMessage});
    }));
    queue_sql(0, "application/octet-stream", "randomblob(?3)", 300'000);
    queue_sql(1, "application/octet-stream", "randomblob(?3)", 200'000);
    std::vector<std::int64_t> uploaded;
    bool stop_at_second = true;
    // Wraps the real uploader: it notes every index it is asked for and, during the first attempt,
    // fails file 1 before anything of it is sent. File 0 is therefore complete when the attempt
    // stops.
    att::FileUploader counting = [&](std::shared_ptr<core::AppState> s,
                                     att::UploadRequest request) -> asio::awaitable<core::CoreResult<messages::UploadedAttachment>> {
      uploaded.push_back(request.index);
      if (request.index == 1 && stop_at_second) co_return std::unexpected(core::CoreError::message("stopped"));
      auto real = att::upload_attachment_stream(std::move(s), std::move(request));
      co_return co_await std::move(real);
    };
    // The rows are listed again on every call. That is how the retry sees the reference the first
    // attempt saved in row 0.
    auto attempt = [&] {
      return run(att::upload_queued_files(handle(), std::string(kUploadMessage), "two files", listed(),
                                          file_keys::UploadKeyScope::conversation(kConversation), counting));
    };
    const auto puts_before = requests_to(core::kR2PresignPath);
    auto first = attempt();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().display(), "stopped");
    ASSERT_EQ(uploaded, (std::vector<std::int64_t>{0, 1}));
    const auto rows = listed();
    ASSERT_TRUE(rows.at(0).uploaded) << "the finished file's reference is kept in its row";
    EXPECT_FALSE(rows.at(1).uploaded);
    const auto first_key = nlohmann::json::parse(*rows.at(0).uploaded).at("key").get<std::string>();
    if (c.collected_between) {
      // The service collects the object as if its grace had run out before the retry.
      testbed_.on_server_thread([](testbed::Server& s) {
        // With no grace left, the collection takes the first object at once, since no message
        // names it yet. The grace is then set back to 86,400 seconds, one day, so that the retry's
        // objects are not collected too.
        s.state().ds.unnamed_object_grace_secs = 0;
        testbed::collect_unnamed_objects(s.state());
        s.state().ds.unnamed_object_grace_secs = 86'400;
      });
      ASSERT_FALSE(stored(first_key));
    }

    uploaded.clear();
    stop_at_second = false;
    auto second = attempt();
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(uploaded, c.retried);
    const auto json = nlohmann::json::parse(*second);
    ASSERT_EQ(json["_att"].size(), 2u);
    // The first file keeps its key unless its object was collected. Uploaded again under the key
    // ring, it gets a new key.
    EXPECT_EQ(json["_att"][0]["key"] == first_key, !c.collected_between || c.shared) << json.dump();
    EXPECT_TRUE(stored(json["_att"][0]["key"].get<std::string>())) << "the message names an object the store holds";
    EXPECT_TRUE(stored(json["_att"][1]["key"].get<std::string>()));
    // The first attempt presigned one object, for file 0. The retry adds one for each file it
    // uploads, so the total is 2 normally and 3 after a collection.
    if (!c.shared) { EXPECT_EQ(requests_to(core::kR2PresignPath) - puts_before, 1 + c.retried.size()); }
  }
}

// A send stopped between a file's object and the content that names it (the process killed
// after the store took the object, or before it did): the reference was kept as soon as the
// object's names were fixed, so the retry reuses an object the store holds instead of leaving
// it unnamed beside a new one, and uploads afresh one the store never took. Either way the
// message names a stored object.
TEST_F(attachment_upload_send, AnUploadStoppedAroundItsObjectsStoreIsReusedOrReplacedByTheRetry) {
  struct Case {
    std::string name;
    bool shared;
    bool stopped_before_the_store;
  };
  // The stop comes either after the store has the object or after the reference is saved but
  // before the store is asked. The retry should reuse the object in the first two cases and upload
  // again in the third.
  const std::vector<Case> cases = {
      {"ring-keyed, object stored", false, false},
      {"content-keyed, object stored", true, false},
      {"ring-keyed, object never stored", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_shared(c.shared);
    ASSERT_TRUE(under_db_lock(state(), [](core::db::Connection& db) {
      return db.execute("DELETE FROM outbox_attachment WHERE message_id = ?1", {kUploadMessage});
    }));
    queue_sql(0, "application/octet-stream", "randomblob(?3)", 300'000);
    bool stop = true;
    int streamed = 0;
    std::string first_key;
    att::FileUploader stopping = [&](std::shared_ptr<core::AppState> s,
                                     att::UploadRequest request) -> asio::awaitable<core::CoreResult<messages::UploadedAttachment>> {
      ++streamed;
      if (stop && c.stopped_before_the_store) {
        // The original callback is copied into the capture before the assignment replaces it. The
        // wrapper runs it first, so the reference really is saved, and then returns an error that
        // ends the upload before the object reaches the store.
        request.keep_named = [&, keep = request.keep_named](const messages::UploadedAttachment& named)
            -> asio::awaitable<core::CoreResult<void>> {
          first_key = named.key;
          auto kept = co_await keep(named);
          if (!kept) co_return kept;
          co_return std::unexpected(core::CoreError::message("stopped"));
        };
      }
      auto real = att::upload_attachment_stream(std::move(s), std::move(request));
      auto uploaded = co_await std::move(real);
      // A successful upload during the first attempt is reported as stopped, although its object
      // is stored and its reference saved. Errors, including the one made by the wrapper above,
      // pass through unchanged.
      if (!stop || !uploaded) co_return uploaded;
      first_key = uploaded->key;
      co_return std::unexpected(core::CoreError::message("stopped"));
    };
    auto attempt = [&] {
      return run(att::upload_queued_files(handle(), std::string(kUploadMessage), "one file", listed(),
                                          file_keys::UploadKeyScope::conversation(kConversation), stopping));
    };
    auto first = attempt();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().display(), "stopped");
    ASSERT_FALSE(first_key.empty());
    // Confirms that the case was set up as meant: the object is in the store or it is not, while
    // the reference is in the row either way.
    EXPECT_EQ(stored(first_key).has_value(), !c.stopped_before_the_store);
    const auto rows = listed();
    ASSERT_TRUE(rows.at(0).uploaded) << "the reference was kept before the send stopped";
    EXPECT_EQ(nlohmann::json::parse(*rows.at(0).uploaded).at("key"), first_key);

    stop = false;
    streamed = 0;
    const auto puts_before = requests_to(core::kR2PresignPath);
    auto second = attempt();
    ASSERT_TRUE(second) << second.error().display();
    const auto json = nlohmann::json::parse(*second);
    ASSERT_EQ(json["_att"].size(), 1u);
    const auto key = json["_att"][0]["key"].get<std::string>();
    EXPECT_TRUE(stored(key)) << "the message names an object the store holds";
    if (c.stopped_before_the_store) {
      EXPECT_EQ(streamed, 1) << "the file the store never took is uploaded again";
      // Sealing again under the ring gives the object a new name, so the saved reference has to be
      // replaced and not just used again.
      if (!c.shared) { EXPECT_NE(key, first_key); }
    } else {
      EXPECT_EQ(streamed, 0) << "the stored object is reused";
      EXPECT_EQ(key, first_key);
      // Reusing the object must not ask for a new upload address either.
      EXPECT_EQ(requests_to(core::kR2PresignPath), puts_before);
    }
  }
}

// A message an earlier build queued, its files in the account database's own table: after
// the next open they are in the queued-file store, and the outbox sends the message with
// both files, their bytes unchanged (the digest the message names is that of the bytes).
TEST_F(attachment_upload_send, FilesQueuedByAnEarlierBuildAreSentAfterTheNextOpen) {
  const auto png = png_of(pattern(64, 32));
  // 196,685 bytes, three blocks of 65,536 and a remainder of 77, so a copy that works in blocks
  // has an uneven end to carry over.
  const crypto::Bytes second(3 * 65536 + 77, 0x2c);
  const std::vector<outbox::OutboxAttachmentMeta> metas = {
      {.filename = "one.png", .content_type = "image/png", .size = png.size()},
      {.filename = "two.bin", .content_type = "application/octet-stream", .size = second.size(), .sensitive = true}};
  auto queued = under_db_lock(state(), [&](core::db::Connection& db) -> core::CoreResult<void> {
    outbox::OutboxMessage message{.id = std::string(kUploadMessage),
                                  .conversation_id = kConversation,
                                  .sender_id = kMlsUser,
                                  .content = "two files",
                                  .sent_at = "2026-01-01T00:00:00.000000+00:00"};
    if (auto r = outbox::insert_outbox_message(db, message, metas); !r) return std::unexpected(r.error());
    // The table as it stood in the account database before the store.
    if (auto r = db.exec("CREATE TABLE main.outbox_attachment (message_id TEXT NOT NULL, position INTEGER NOT NULL "
                         "CHECK (position >= 0), filename TEXT NOT NULL, content_type TEXT NOT NULL, data BLOB NOT "
                         "NULL, blurhash TEXT, width INTEGER, height INTEGER, sensitive INTEGER NOT NULL DEFAULT 0 "
                         "CHECK (sensitive IN (0, 1)), poster TEXT, link_preview INTEGER NOT NULL DEFAULT 0 CHECK "
                         "(link_preview IN (0, 1)), uploaded TEXT, PRIMARY KEY (message_id, position))");
        !r)
      return r;
    for (std::size_t i = 0; i < metas.size(); ++i) {
      const crypto::Bytes& bytes = i == 0 ? png : second;
      // Written by hand, column by column, because the engine's own insert would put the rows into
      // the present store. The sensitive flag is carried along so that it can be checked after the
      // move.
      auto r = db.execute("INSERT INTO main.outbox_attachment (message_id, position, filename, content_type, data, "
                          "sensitive) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                          {kUploadMessage, static_cast<std::int64_t>(i), std::string_view(metas[i].filename),
                           std::string_view(metas[i].content_type), core::db::Blob{bytes},
                           std::int64_t{metas[i].sensitive ? 1 : 0}});
      if (!r) return std::unexpected(r.error());
    }
    return {};
  });
  ASSERT_TRUE(queued) << queued.error().display();
  // The old connection is closed before the same database is opened again; opening is the step
  // that moves the rows.
  state().db()->connection.reset();
  auto reopened = core::db::open_local_database(dir_, kMlsUser, std::vector<std::uint8_t>(32, 7), *lock_);
  ASSERT_TRUE(reopened) << reopened.error().display();
  state().db()->connection.emplace(std::move(*reopened));
  state().db_generation().fetch_add(1);
  // The unqualified name now finds both files, so they were moved during the open and before any
  // flush.
  EXPECT_EQ(stored_text("SELECT group_concat(filename) FROM outbox_attachment"), "one.png,two.bin");

  auto flushed = run(outbox::flush_outbox_pass(handle()));
  ASSERT_TRUE(flushed) << flushed.error().display();
  EXPECT_EQ(flushed->delivered, std::vector<std::string>{std::string(kUploadMessage)});
  // The condition on send_state makes the query find nothing while the message still waits, so
  // having a result proves that it was sent.
  const auto content = stored_text(std::string("SELECT content FROM message WHERE id = '") +
                                   std::string(kUploadMessage) + "' AND send_state IS NULL");
  ASSERT_TRUE(content) << "the message went out";
  const auto json = nlohmann::json::parse(*content);
  ASSERT_EQ(json["_att"].size(), 2u);
  EXPECT_EQ(json["_att"][0]["sha"], api::hex_encode(crypto::hash(crypto::HashAlg::Sha256, png)));
  EXPECT_EQ(json["_att"][1]["size"], second.size());
  EXPECT_EQ(json["_att"][1]["sens"], true);
  // The old table is gone from the account database, so a later open has nothing left to move, and
  // the sent message's rows are gone from the store as well.
  EXPECT_EQ(stored_text("SELECT name FROM main.sqlite_master WHERE name = 'outbox_attachment'"), std::nullopt);
  EXPECT_EQ(stored_text("SELECT group_concat(filename) FROM outbox_attachment"), std::nullopt);
}

TEST_F(attachment_upload_send, WithoutTheConversationsFileKeyTheMessageWaitsPending) {
  // Ring-keyed, so that the upload depends on a key from the conversation's ring.
  set_shared(false);
  // The service holds a ring this device cannot open.
  const auto keystate = testing::member_file_keystate(kConversation, crypto::Bytes(48, 9), crypto::Bytes(32, 0x77), {0, 50});
  on_world([&](testbed::DsWorld& world) { world.file_keystates[kConversation] = keystate; });
  auto sent = send_with_file(crypto::Bytes(100, 1), "application/octet-stream");
  ASSERT_FALSE(sent);
  // The failure must keep its type. Its text alone would not let a caller tell a missing file key
  // from other errors.
  EXPECT_NE(sent.error().downcast<core::FileKeyUnavailable>(), nullptr) << sent.error().display();
  EXPECT_EQ(stored_text(std::string("SELECT send_state FROM message WHERE id = '") + std::string(kUploadMessage) + "'"),
            "pending");
  // The message is not lost: it stays pending and is listed among those waiting for a file key.
  // The count of presigns below shows that no upload was begun without the key.
  EXPECT_TRUE(outbox::file_key_wait_contains(state(), std::string(kUploadMessage)));
  EXPECT_EQ(requests_to(core::kR2PresignPath), 0u);
}

// ---- The link-preview image

constexpr std::string_view kPreviewJson = R"({"url":"https://example.com/a","title":"A"})";

// Adds the preview image, which is staged under its message id apart from the ordinary files, and
// the step that uploads it and writes its reference into the preview JSON.
class LinkPreviewUploadTest : public AttachmentUploadTest {
 protected:
  void stage_preview(std::string_view message_id, const crypto::Bytes& jpeg, std::optional<std::string> blurhash = {}) {
    auto done = under_db_lock(state(), [&](core::db::Connection& db) {
      // The stored size of 11 by 12 matches no picture used here, so a test can tell the row's
      // values from computed ones.
      return outbox::replace_link_preview_thumbnail(
          db, message_id, media::PreviewThumbnail{.jpeg = jpeg, .blurhash = blurhash, .width = 11, .height = 12});
    });
    ASSERT_TRUE(done) << done.error().display();
  }
  // Success with nullopt means that the preview text needs no change; a value is the new JSON with
  // the image in it. The callback passed last returns at once, so no wait takes real time.
  core::CoreResult<std::optional<std::string>> prepare(std::string_view message_id, std::string json = std::string(kPreviewJson)) {
    return run(att::prepare_outgoing_attachments(handle(), std::string(message_id), std::move(json), kConversation,
                                                 [](std::chrono::milliseconds) -> asio::awaitable<void> { co_return; }));
  }
  // Counts every request in the testbed's log, whatever its path, which lets a test prove that
  // nothing was asked at all.
  std::size_t all_requests() {
    std::size_t n = 0;
    testbed_.on_server_thread([&](testbed::Server& s) { n = s.state().request_log.entries_since(0).size(); });
    return n;
  }
};
using link_preview_upload_test = LinkPreviewUploadTest;

TEST_F(link_preview_upload_test, NothingStagedOrNoPreviewTextAsksNobody) {
  const auto before = all_requests();
  auto none = prepare(kUploadMessage);
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_FALSE(*none);
  // An image is staged this time, so what stops the upload is the preview text, which cannot be
  // read as JSON. That is no error: the result is again nullopt.
  stage_preview(kUploadMessage, crypto::Bytes{0xFF, 0xD8, 0xFF, 0x00});
  auto unreadable = prepare(kUploadMessage, "not a preview");
  ASSERT_TRUE(unreadable);
  EXPECT_FALSE(*unreadable);
  EXPECT_EQ(all_requests(), before);
}

TEST_F(link_preview_upload_test, OneImageInTwoMessagesIsStoredOnce) {
  auto jpeg = media::encode_jpeg(pattern(50, 40), 80);
  ASSERT_TRUE(jpeg);
  const std::string second_message = "01HZY3K8Q4W5E6R7T8Y9ZABCDF";
  std::vector<core::db::LinkPreview> previews;
  // Both messages stage the same JPEG. The first uploads it and the second finds the object by its
  // content, which is why one presign is expected for the two.
  for (const auto& id : {std::string(kUploadMessage), second_message}) {
    stage_preview(id, *jpeg);
    auto json = prepare(id);
    ASSERT_TRUE(json && *json) << (json ? "nothing changed" : json.error().display());
    auto preview = core::db::parse_link_preview(**json);
    ASSERT_TRUE(preview && preview->image);
    previews.push_back(*preview);
  }
  const auto& image = *previews[0].image;
  EXPECT_EQ(previews[1].image, previews[0].image);
  EXPECT_EQ(image.ct, "image/jpeg");
  EXPECT_EQ(image.size, jpeg->size());
  EXPECT_EQ(image.w, 50u) << "computed, not the row's 11";
  EXPECT_EQ(image.h, 40u);
  EXPECT_EQ(image.v, 2);
  // A content-keyed image uses no key from the ring, and its key version is 0.
  EXPECT_EQ(image.kv, 0);
  EXPECT_EQ(requests_to(core::kR2PresignPath), 1u);
  const auto object = stored(image.key);
  ASSERT_TRUE(object);
  EXPECT_EQ(att::content_hash_of(*object), image.hash);
}

TEST_F(link_preview_upload_test, AnImageWithoutMetadataKeepsTheRowsValuesRingKeyed) {
  set_shared(false);
  // These bytes do not decode as a picture, so nothing can be computed and the values staged with
  // the row are used instead. The image is uploaded all the same.
  const crypto::Bytes not_a_jpeg(500, 0x42);
  stage_preview(kUploadMessage, not_a_jpeg, "LKO2?U%2Tw=w]~RBVZRi};RPxuwH");
  auto json = prepare(kUploadMessage);
  ASSERT_TRUE(json && *json) << (json ? "nothing changed" : json.error().display());
  auto preview = core::db::parse_link_preview(**json);
  ASSERT_TRUE(preview && preview->image);
  EXPECT_EQ(preview->image->w, 11u);
  EXPECT_EQ(preview->image->h, 12u);
  EXPECT_EQ(preview->image->bh, "LKO2?U%2Tw=w]~RBVZRi};RPxuwH");
  // Ring-keyed images carry no scheme version in the preview; key version 1 is what marks them.
  EXPECT_FALSE(preview->image->v);
  EXPECT_EQ(preview->image->kv, 1);
  EXPECT_EQ(preview->image->hash.size(), 64u) << "a ring-keyed object is named by its file id";
  EXPECT_EQ(requests_to(core::kAttachmentRegisterPath), 1u);
  EXPECT_TRUE(stored(preview->image->key));
}

}  // namespace
}  // namespace venlox::engine::testing
