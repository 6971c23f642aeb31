// What one message may carry: a received message past a bound is shown as unreadable, never
// stored as sent; an edit past one is not applied.
#include <gtest/gtest.h>

#include "../../support/ingest_fixture.hpp"
#include "venlox/engine/messages/message_content.hpp"
#include "venlox/engine/stores/undecryptable_rows.hpp"

namespace venlox::engine::testing {
namespace {

// One "_att" entry as a sender writes it, with `extra` keys (",\"w\":1") after the size.
std::string bounds_entry(std::size_t i, std::string_view size = "1", std::string_view extra = "") {
  // Doubled braces are literal ones, and {0} is used for each name that carries the index. The
  // size goes in as raw JSON, so "\"12\"" yields a string and "-1" a negative number. The extra
  // text must bring its own leading comma.
  return fmt::format(R"({{"key":"k{0}","url":"","name":"f{0}.png","ct":"image/png","size":{1}{2},"hash":"h{0}","v":2,"sha":"s{0}"}})",
                     i, size, extra);
}

// The comma goes in only once something has been joined, so one entry gives [a] and two give
// [a,b]. The text is the same in each content, which leaves the entries as the only difference.
std::string bounds_content(const std::vector<std::string>& entries) {
  std::string joined;
  for (const auto& e : entries) joined += (joined.empty() ? "" : ",") + e;
  return R"({"_att":[)" + joined + R"(],"_txt":"look"})";
}

// Each entry gets its own index and a size of 1, so only the number of attachments can pass a
// bound.
std::string bounds_many(std::size_t n) {
  std::vector<std::string> entries;
  for (std::size_t i = 0; i < n; ++i) entries.push_back(bounds_entry(i));
  return bounds_content(entries);
}

TEST(ContentBounds, NamesWhatAMessageCarriesBeyondItsBounds) {
  // Two of these make 98306 characters, two over the total of 98304, so the fault shows that
  // posters are added up over the message.
  const std::string pv_half(49'153, 'A');
  // Bounds are tested on both sides: 10 attachments pass and 11 fail, 109051904 bytes pass and one
  // more fails, a width of 4294967295 passes and 4294967296 fails. For the total, four files at
  // the largest size give exactly 436207616, and a fifth of one byte tips it although each file is
  // within its own bound. Text that is not such a content has no fault at all.
  const struct {
    std::string content;
    std::optional<std::string> fault;
  } cases[] = {
      {"plain text with {\"_att\":[]} inside", std::nullopt},
      {"{not json", std::nullopt},
      {bounds_many(10), std::nullopt},
      {bounds_content({bounds_entry(0, "109051904", R"(,"w":4294967295,"h":0)")}), std::nullopt},
      {bounds_many(11), "11 attachments, at most 10"},
      {bounds_many(1503), "1503 attachments, at most 10"},
      {bounds_content({bounds_entry(0, "18446744073709551615")}),
       "an attachment of 18446744073709551615 bytes, at most 109051904"},
      {bounds_content({bounds_entry(0, "109051905")}), "an attachment of 109051905 bytes, at most 109051904"},
      {bounds_content({bounds_entry(0, "-1")}), "an attachment size that is no byte count"},
      {bounds_content({bounds_entry(0, "1.5")}), "an attachment size that is no byte count"},
      {bounds_content({bounds_entry(0, "\"12\"")}), "an attachment size that is no byte count"},
      {bounds_content({bounds_entry(0, "1", R"(,"w":4294967296)")}), "an attachment width of 4294967296, not a pixel count"},
      {bounds_content({bounds_entry(0, "1", R"(,"h":-3)")}), "an attachment height of -3, not a pixel count"},
      {bounds_content({bounds_entry(0, "109051904"), bounds_entry(1, "109051904"), bounds_entry(2, "109051904"),
                       bounds_entry(3, "109051904"), bounds_entry(4, "1")}),
       "attachments of 436207617 bytes in all, at most 436207616"},
      {bounds_content({bounds_entry(0, "1", ",\"pv\":\"" + pv_half + "\""), bounds_entry(1, "1", ",\"pv\":\"" + pv_half + "\"")}),
       "posters of 98306 bytes in all, at most 98304"},
  };
  // A failing case prints only the start of its content, since the poster case runs to nearly a
  // hundred thousand characters.
  for (const auto& c : cases)
    EXPECT_EQ(messages::content_bounds_fault(c.content), c.fault) << c.content.substr(0, 200);
}

// Copies the text byte for byte, without a terminating zero, into the form the ingest items take.
crypto::Bytes bounds_bytes(std::string_view content) { return crypto::Bytes(content.begin(), content.end()); }

TEST_F(IngestTest, AMessageBeyondTheBoundsIsShownUnreadableAndAnEditBeyondThemIsNotApplied) {
  // The last argument differs per message so that each gets an id of its own; the edit in the
  // batch uses 5.
  const std::string fine = test_ulid(kIngestT0, 1);
  const std::string many = test_ulid(kIngestT0, 2);
  const std::string huge = test_ulid(kIngestT0, 3);
  const std::string wide = test_ulid(kIngestT0, 4);
  const std::string in_bounds = bounds_many(10);
  // The good message comes first, so the edit at the end of the batch has a stored target, and its
  // refusal can only come from its 11 attachments.
  auto result = store({
      item(fine, "message", bounds_bytes(in_bounds)),
      item(many, "message", bounds_bytes(bounds_many(1503))),
      item(huge, "message", bounds_bytes(bounds_content({bounds_entry(0, "18446744073709551615")}))),
      item(wide, "message", bounds_bytes(bounds_content({bounds_entry(0, "1", R"(,"w":4294967296)")}))),
      item(test_ulid(kIngestT0, 5), "edit", bounds_bytes(bounds_many(11)), fine, 1),
  });
  ASSERT_TRUE(std::holds_alternative<messages::BatchDone>(result));
  const auto& done = std::get<messages::BatchDone>(result).outcomes;
  // Content past a bound is an outcome of its own: it fails neither the batch nor the item, and it
  // is not announced as a new message either.
  EXPECT_TRUE(done.failures.empty());
  ASSERT_EQ(done.new_messages.size(), 1u);
  EXPECT_EQ(done.new_messages[0].second, fine);
  EXPECT_EQ(content_of(fine), in_bounds) << "the edit past the bounds left the message as it was";
  // An edit that was refused must not leave an edit time behind, or the unchanged message would
  // show as edited.
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE id = ?1 AND edited_at IS NULL", {std::string_view(fine)}), 1);
  for (const auto& id : {many, huge, wide}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(content_of(id), std::nullopt);
    // An absent content alone could also mean an absent row. This count shows that the row exists,
    // is marked as failed and still names its sender.
    EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE id = ?1 AND undecryptable = 'failed' AND sender_id = 'u2'",
                    {std::string_view(id)}),
              1);
    // rfind with position 0 can match only at the start, so this is a prefix test. A missing
    // reason becomes "none" and fails it.
    EXPECT_EQ(stores::undecryptable_reason(db(), id).value_or("none").rfind("malformed content", 0), 0u)
        << stores::undecryptable_reason(db(), id).value_or("none");
    EXPECT_TRUE(stores::is_known_envelope(db(), id)) << "opened once: the next pass does not spend a key on it";
  }
  const std::string log = log_text();
  // The log names the message, the sender and the exact fault, the same wording that
  // content_bounds_fault returns.
  EXPECT_NE(log.find("message " + many + " from u2 carries more than a message may (1503 attachments, at most 10)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("of " + fine + " carries more than a message may (11 attachments, at most 10) \u2014 not applied"),
            std::string::npos)
      << log;
  // A second pass over the same run stores nothing new and keeps the rows as they are.
  auto again = store({item(many, "message", bounds_bytes(bounds_many(1503)))});
  ASSERT_TRUE(std::holds_alternative<messages::BatchDone>(again));
  // Still three rows, one each for the ids ending the first pass as unreadable; storing the
  // repeated one again would have made four or failed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE undecryptable IS NOT NULL"), 3);
}

}  // namespace
}  // namespace venlox::engine::testing
