// The enqueue of the send command: the unsent row is the commit point, a repeated id never
// stores twice, and the lease and gate it holds are given back on every path.
#include <png.h>

#include <gtest/gtest.h>

#include "../../support/outbox_fixture.hpp"
#include "venlox/core/staged_attachments.hpp"
#include "venlox/engine/messages/message_content.hpp"
#include "venlox/engine/outbox/outbox_claims.hpp"
#include "venlox/engine/outbox/send_message.hpp"
#include "venlox/engine/stores/message_store/message_row.hpp"
#include "venlox/engine/stores/message_store/unsent_rows.hpp"

namespace venlox::engine::outbox {
namespace {

using namespace std::chrono_literals;

class OutboxEnqueueTest : public testing::OutboxDatabaseTest {
 protected:
  SendMessageRequest request(std::string conversation = "c1", std::string content = "hello") {
    return SendMessageRequest{.conversation_id = std::move(conversation), .sender_id = "u1",
                              .content = std::move(content)};
  }
  using CoreResultOf = core::CoreResult<std::optional<message_store::MessageRow>>;
  // The result has two layers. An error means the enqueue was refused; a success holds either no
  // row, when the message is stored and still unsent, or the row of a message that was already
  // delivered.
  CoreResultOf enqueue(const SendMessageRequest& r, const std::string& id) {
    return run(enqueue_message(handle(), r, id));
  }
  // Checks the three things an enqueue takes while it works: the claim row in the database, the
  // gate of its conversation and the activity count. A leftover claim or gate would hold back
  // later work on the same id or conversation.
  void expect_nothing_held() {
    EXPECT_EQ(count("SELECT count(*) FROM outbox_claim"), 0);
    // The gate map is shared with work on the runtime's threads, so it is read under its lock.
    std::lock_guard lock(core::outbox_slots(state()).enqueuing_lock);
    EXPECT_TRUE(core::outbox_slots(state()).outbox_enqueuing.empty());
    EXPECT_EQ(core::outbox_slots(state()).activities.total(), 0u);
  }
};
// ctest selects the suites by their lower-case names.
using outbox_enqueue = OutboxEnqueueTest;

constexpr const char* kEnqueueId = "01HZY3K8Q4W5E6R7T8Y9ZABCDE";

TEST_F(outbox_enqueue, TheRowIsStoredOnceAndADeliveredOneComesBack) {
  auto first = enqueue(request(), kEnqueueId);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_FALSE(*first);
  // The repeat carries another text on purpose. The first row wins, so the content checked below
  // is still hello and there is one row, not two.
  auto again = enqueue(request("c1", "edited meanwhile"), kEnqueueId);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "still unsent: nothing more to store";
  EXPECT_EQ(count("SELECT count(*) FROM message"), 1);
  EXPECT_EQ(text("SELECT content FROM message"), "hello");
  EXPECT_EQ(text("SELECT send_state FROM message"), "pending");
  expect_nothing_held();

  // Marks the row delivered directly in the store, so no server is needed to reach the case where
  // a repeated id returns its row.
  ASSERT_TRUE(message_store::mark_row_sent(db(), kEnqueueId));
  auto delivered = enqueue(request(), kEnqueueId);
  ASSERT_TRUE(delivered && *delivered);
  EXPECT_EQ((*delivered)->id, kEnqueueId);
  // The comparison is on the dumped text, so it also fixes the order of the keys and that empty
  // fields appear as null instead of being left out. The time is taken from the row because the
  // request does not set one.
  EXPECT_EQ(message_row_reply(**delivered).dump(),
            fmt::format(R"({{"id":"{}","conversation_id":"c1","sender_id":"u1","content":"hello",)"
                        R"("reply_to_id":null,"thread_id":null,"sent_at":"{}"}})",
                        kEnqueueId, (*delivered)->sent_at));
}

TEST_F(outbox_enqueue, AnIdOfAnotherConversationFailsAndHoldsNothing) {
  ASSERT_TRUE(enqueue(request(), kEnqueueId));
  // Same id, other conversation: this cannot be a retry of the stored message, so it is an error
  // and not a quiet success as in the test above.
  auto other = enqueue(request("c2"), kEnqueueId);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(), "message id already in use");
  expect_nothing_held();
}

TEST_F(outbox_enqueue, WithTheAccountLockedNothingIsStored) {
  auto conn = std::move(*state().db()->connection);
  state().db()->connection.reset();
  auto locked = enqueue(request(), kEnqueueId);
  // The connection returns before the first assertion, since a failing ASSERT leaves the test at
  // once and the count below needs an open database.
  state().db()->connection.emplace(std::move(conn));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().code(), core::CoreErrorCode::NotSignedIn);
  EXPECT_EQ(count("SELECT count(*) FROM message"), 0);
  expect_nothing_held();
}

TEST_F(outbox_enqueue, AnotherProcessHoldingTheIdHoldsTheEnqueueBack) {
  // The second session plays another process that is working on the same id.
  auto held = run(acquire_outbox_claim(second_handle(), kEnqueueId));
  ASSERT_TRUE(held);
  // A named request: the enqueue keeps a reference to it while it waits.
  const SendMessageRequest waiting = request();
  auto pending = boost::asio::co_spawn(runtime_.executor(), enqueue_message(handle(), waiting, kEnqueueId),
                                       boost::asio::use_future);
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
  // No row yet while the claim is held elsewhere: the enqueue takes the claim first and stores
  // afterwards. Storing first would let two processes act on one id.
  EXPECT_EQ(count("SELECT count(*) FROM message"), 0);
  run(release_outbox_claim(std::move(*held)));
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(pending.get());
  EXPECT_EQ(count("SELECT count(*) FROM message"), 1);
}

TEST_F(outbox_enqueue, APreviewIsStoredOnlyForALinkOfTheText) {
  struct Case {
    std::string text;
    bool stored;
  };
  const std::vector<Case> cases = {{"see https://example.com/a now", true}, {"no link here", false}};
  int n = 0;
  for (const auto& c : cases) {
    auto r = request("c1", c.text);
    // Both cases carry the same draft, so the text alone decides whether the preview is kept.
    r.link_preview = LinkPreviewDraft{.url = "https://example.com/a", .title = "A", .description = "d"};
    // The counter fills the last place of the id, which gives each case its own message. This
    // works for up to ten cases; an eleventh would make the id one character too long.
    const std::string id = fmt::format("01HZY3K8Q4W5E6R7T8Y9ZABCD{}", n++);
    ASSERT_TRUE(enqueue(r, id));
    // ifnull turns a missing preview into an empty text, so that a row without a preview can be
    // told apart from no row at all.
    auto preview = db().query_optional_text("SELECT ifnull(link_preview, '') FROM message WHERE id = ?1",
                                            {std::string_view(id)});
    ASSERT_TRUE(preview && *preview) << (preview ? "no row" : preview.error().display());
    EXPECT_EQ(!(*preview)->empty(), c.stored) << c.text;
    EXPECT_EQ((*preview)->find("https://example.com/a") != std::string::npos, c.stored) << **preview;
  }
}

TEST_F(outbox_enqueue, TheDraftImageIsStagedAsTheMessagesThumbnail) {
  // A 900 × 300 PNG of one colour, written with libpng.
  std::vector<std::uint8_t> pixels;
  for (int i = 0; i < 900 * 300; ++i) pixels.insert(pixels.end(), {30, 120, 210});
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 900;
  image.height = 300;
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // The first call has no buffer and just reports the size needed; the second writes the image and
  // sets the size to the bytes really used. A row stride of 0 means tightly packed rows, which is
  // how the pixels were filled in.
  ASSERT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
  std::vector<std::uint8_t> png(size);
  ASSERT_TRUE(png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr));
  png.resize(size);
  auto staged = core::stage_attachment_bytes(state().process().staged(), std::move(png));
  ASSERT_TRUE(staged);

  auto r = request("c1", "see https://example.com/a");
  // The draft claims 5 by 5, unlike the real image. The stored size must come from the decoded
  // picture, not from these numbers.
  r.link_preview = LinkPreviewDraft{.url = "https://example.com/a", .title = "A", .description = std::nullopt,
                                    .image = DraftImage{.staged_id = staged->id, .width = 5, .height = 5}};
  ASSERT_TRUE(enqueue(r, kEnqueueId));
  EXPECT_EQ(count("SELECT count(*) FROM outbox_attachment WHERE link_preview = 1"), 1);
  // The 900 by 300 image is scaled by two thirds to 600 by 200, keeping its 3 to 1 shape. FFD8FF
  // is how a JPEG starts, so the PNG was really converted and not just renamed. The position is
  // the largest signed 32-bit number, which sorts the thumbnail behind any attachment with a lower
  // one.
  EXPECT_EQ(text("SELECT filename || ' ' || content_type || ' ' || width || ' ' || height || ' ' || position || ' ' || "
                 "hex(substr(data, 1, 3)) FROM outbox_attachment WHERE link_preview = 1"),
            "link-preview.jpg image/jpeg 600 200 2147483647 FFD8FF");
  // A blurhash has 4 characters plus 2 for each component, so 28 characters mean 12 components.
  EXPECT_EQ(count("SELECT length(blurhash) FROM outbox_attachment WHERE link_preview = 1"), 28);
  EXPECT_EQ(count("SELECT json_extract(link_preview, '$.image') IS NULL FROM message"), 1)
      << "the preview names its image only once it is uploaded";
}

TEST(outbox_link_preview_draft, ObjectAndArrayFormsReadAlikeAndMissingKeysAreRefused) {
  using nlohmann::ordered_json;
  auto object = read_link_preview_draft(ordered_json{
      {"url", "https://x.org"}, {"title", "X"}, {"description", nullptr},
      {"image", {{"stagedId", "s1"}, {"width", 4}, {"height", 3}}}, {"extra", 1}});
  // In the array form the place gives the meaning: url, title, description, image, and within the
  // image its staged id, width and height. The object form above has an extra key, which must be
  // ignored.
  auto array = read_link_preview_draft(ordered_json::array({"https://x.org", "X", nullptr, ordered_json::array({"s1", 4, 3})}));
  for (const auto* d : {&object, &array}) {
    ASSERT_TRUE(*d) << d->error().display();
    EXPECT_EQ((*d)->url, "https://x.org");
    EXPECT_EQ((*d)->title, "X");
    EXPECT_FALSE((*d)->description);
    ASSERT_TRUE((*d)->image);
    EXPECT_EQ((*d)->image->staged_id, "s1");
    EXPECT_EQ((*d)->image->width, 4u);
  }
  // Refused in turn: no url, no title, an image without its size, and a value that is neither
  // object nor array.
  for (const auto& bad : {ordered_json{{"title", "X"}}, ordered_json{{"url", "u"}},
                          ordered_json{{"url", "u"}, {"title", "X"}, {"image", {{"stagedId", "s"}}}},
                          ordered_json("text")}) {
    EXPECT_FALSE(read_link_preview_draft(bad)) << bad.dump();
  }
}

TEST(outbox_blank_text, ATextIsBlankOnlyWhenNothingInItShows) {
  using namespace std::string_literals;
  // The s suffix keeps the length of each literal; without it a text with a leading NUL would end
  // there and count as empty. One visible character is enough, whatever invisible ones surround
  // it.
  for (const std::string& shows : {"a"s, "\0a\0"s, "\u200e\u00e9"s, "\U0001F44D\U0001F3FD"s, "\t.\n"s})
    EXPECT_FALSE(messages::is_blank_text(shows)) << ::testing::PrintToString(shows);
  for (const std::string& blank : {""s, "\0"s, "\0\0\0"s, "\x1b\u009b"s, "\u202a\u2069 \u3000"s})
    EXPECT_TRUE(messages::is_blank_text(blank)) << ::testing::PrintToString(blank);
}

TEST_F(outbox_enqueue, ASendOfAnotherSenderABlankTextAMissingFileTooManyFilesOrABadIdIsRefusedBeforeAnythingIsStored) {
  // The sender check compares with this user, so u1 passes and u2 is refused.
  run(state().ds().signed_in_user.set(core::SignedInSession{"u1"}));
  struct Case {
    SendMessageRequest request;
    std::string error;
  };
  auto other_sender = request();
  other_sender.sender_id = "u2";
  auto with_files = request();
  with_files.attachments = {OutgoingAttachment{.staged_id = "01STAGED", .filename = "a", .content_type = "t/a"}};
  auto bad_id = request();
  bad_id.message_id = "01HZY3K8Q4W5E6R7T8Y9ZABCDI";
  // Eleven files: one more than any receiver takes from a message.
  auto eleven_files = request();
  // These files are not staged either, yet the expected error is about their number: the limit is
  // checked before any staged file is looked up.
  eleven_files.attachments.assign(11, OutgoingAttachment{.staged_id = "01STAGED", .filename = "a", .content_type = "t/a"});
  std::vector<Case> cases = {{other_sender, "send_message: senderId is not the signed-in user"},
                             {with_files, "no staged attachment 01STAGED: it was already sent, discarded, or the session ended"},
                             {bad_id, "invalid message id"},
                             {eleven_files, "a message carries at most 10 attachments, not 11"}};
  // Text that shows nothing: Unicode white space (spaces, tab, line breaks, no-break and
  // ideographic spaces), control characters (a lone NUL, C1 controls) and direction marks.
  using namespace std::string_literals;
  for (const std::string& blank : {""s, "   "s, " \t\n\r\u00a0\u3000 "s, "\u2028\u205f"s, "\0"s, " \0\x01\x7f\u0085 "s,
                                   "\u200e\u202e\u2066\u061c"s}) {
    auto blank_text = request();
    blank_text.content = blank;
    cases.push_back({blank_text, std::string(kBlankMessageRefused)});
  }
  for (const auto& c : cases) {
    // Goes through the whole send command instead of the bare enqueue, because these checks belong
    // to the request as it comes in.
    auto r = run(run_send_message(handle(), c.request));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
  }
  EXPECT_EQ(count("SELECT count(*) FROM message"), 0);
}

}  // namespace
}  // namespace venlox::engine::outbox
