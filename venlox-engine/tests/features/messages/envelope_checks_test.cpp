// The envelope fields a sender seals beside its message, and the ingest's refusal of any
// copy the service rewrote: the sealed form itself, each rewritten field refused while the
// sender's true envelope still opens afterwards, and envelopes of older senders taken only
// with message ids and a time near this device's clock, their time marked as the service's.
#include <gtest/gtest.h>

#include <grovekit/framing.hpp>

#include "../../support/ingest_fixture.hpp"
#include "venlox/core/db/message_row.hpp"
#include "venlox/engine/messages/envelope_checks.hpp"
#include "venlox/engine/messages/seal.hpp"
#include "venlox/engine/mls/db_timestamp.hpp"
#include "venlox/engine/stores/message_store/message_records.hpp"

namespace venlox::engine::testing {
namespace {

using messages::EnvelopeBinding;

// One section of the sealed form: tag, 32-bit little-endian length, the text.
std::string binding_section(char tag, std::string_view text) {
  // The tag goes in as a raw byte, not as a digit character, so section 1 starts with 0x01. The
  // length covers the text alone, without the five bytes of tag and length.
  std::string out(1, tag);
  const auto n = static_cast<std::uint32_t>(text.size());
  // Writes the lowest byte first. A 26-character id has length 0x1A, so it is written as 1A 00 00
  // 00 and its whole section takes 1 + 4 + 26 = 31 bytes.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  out += text;
  return out;
}
crypto::Bytes bytes_of_text(std::string_view text) { return crypto::Bytes(text.begin(), text.end()); }

// Both ids are 26 characters long and differ in the last one alone, so a mix-up of envelope id and
// target shows as unequal bytes and not as a length error.
const std::string kBindingId = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
const std::string kBindingTarget = "01ARZ3NDEKTSV4RRFFQ69G5FAW";

TEST(EnvelopeBindingForm, IsTheLabelThenTheFieldsInTheirOrder) {
  const EnvelopeBinding edit{.conversation_id = "c1",
                             .envelope_id = kBindingId,
                             .kind = "edit",
                             .reply_to_id = std::nullopt,
                             .target_message_id = kBindingTarget,
                             .sent_at = "2026-01-01T00:00:00Z"};
  // Written out by hand so that the encoder is not checked against itself. An edit without a reply
  // target has no section 4: the tags run 1, 2, 3, 5, 6, and an absent field is left out, not
  // written with length zero.
  const std::string expected = "venlox-envelope-v1" + binding_section(1, "c1") + binding_section(2, kBindingId) +
                               binding_section(3, "edit") + binding_section(5, kBindingTarget) +
                               binding_section(6, "2026-01-01T00:00:00Z");
  EXPECT_EQ(messages::encode_envelope_binding(edit), bytes_of_text(expected));
  // The result has two layers: the outer one says whether the bytes could be read, the inner one
  // whether they hold a binding at all. Both are checked before the double dereference.
  auto read = messages::decode_envelope_binding(bytes_of_text(expected));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, edit);

  // The opposite choice of optional fields: a reply target and no edit target. The time has a
  // fraction and a numeric offset and must come back character for character, since the equality
  // below compares its text.
  const EnvelopeBinding reply{.conversation_id = "c1",
                              .envelope_id = kBindingId,
                              .kind = "message",
                              .reply_to_id = kBindingTarget,
                              .target_message_id = std::nullopt,
                              .sent_at = "2026-01-01T00:00:00.25+00:00"};
  auto again = messages::decode_envelope_binding(messages::encode_envelope_binding(reply));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, reply);
}

TEST(EnvelopeBindingForm, OtherBytesAreNoBindingAndABrokenOneDoesNotRead) {
  const std::string label = "venlox-envelope-v1";
  const std::string whole = label + binding_section(1, "c1") + binding_section(2, kBindingId) +
                            binding_section(3, "message") + binding_section(6, "2026-01-01T00:00:00Z");
  // Bytes that do not start with the exact label read successfully as "no binding". The second
  // entry has well-formed sections and differs in the label's last character alone, so the label
  // decides, not what follows it.
  const std::string none[] = {"", "venlox-envelope-v2" + whole.substr(label.size()), "some other sender's data"};
  for (const auto& bytes : none) {
    auto read = messages::decode_envelope_binding(bytes_of_text(bytes));
    ASSERT_TRUE(read) << bytes;
    EXPECT_FALSE(*read) << bytes;
  }
  // All of these start with the right label, so they must give an error and not "no binding". Were
  // the two confused, a damaged binding would pass for an envelope whose sender bound nothing,
  // which is held to looser checks.
  const struct {
    std::string name;
    std::string bytes;
  } broken[] = {
      {"cut short", whole.substr(0, whole.size() - 1)},
      {"a byte after the last section", whole + '\0'},
      {"no sent time", label + binding_section(1, "c1") + binding_section(2, kBindingId) + binding_section(3, "message")},
      {"kind before id", label + binding_section(1, "c1") + binding_section(3, "message") +
                             binding_section(2, kBindingId) + binding_section(6, "2026-01-01T00:00:00Z")},
      {"two reply targets", label + binding_section(1, "c1") + binding_section(2, kBindingId) +
                                binding_section(3, "message") + binding_section(4, kBindingTarget) +
                                binding_section(4, kBindingTarget) + binding_section(6, "2026-01-01T00:00:00Z")},
      {"not UTF-8", label + binding_section(1, "c\xff") + binding_section(2, kBindingId) +
                        binding_section(3, "message") + binding_section(6, "2026-01-01T00:00:00Z")},
      {"the label alone", label},
  };
  for (const auto& c : broken) {
    auto read = messages::decode_envelope_binding(bytes_of_text(c.bytes));
    ASSERT_FALSE(read) << c.name;
    // One fixed text covers all these defects. ABindingThatDoesNotReadIsRefused looks for the same
    // words in the log, so a change of wording has to be made in both places.
    EXPECT_EQ(read.error(), "the sealed envelope fields do not read") << c.name;
  }
}

// Ids from one base time, told apart by the serial. A test that needs distinct messages must use
// distinct serials.
std::string ingest_id(std::uint64_t serial) { return test_ulid(kIngestT0, serial); }

// The returned reference points into the given result, so the result must outlive its use. The
// static empty value gives the failing path something that is still alive after the return.
const messages::BatchOutcomes& outcomes_in(const messages::BatchResult& result) {
  static const messages::BatchOutcomes kNone;
  if (const auto* done = std::get_if<messages::BatchDone>(&result)) return done->outcomes;
  // ADD_FAILURE records the failure and lets the test go on. A caller such as refused() then sees
  // no failures at all and answers false, so the test fails there too.
  ADD_FAILURE() << "the batch did not finish";
  return kNone;
}

class EnvelopeChecksTest : public IngestTest {
 protected:
  // Meant for batches of one envelope: exactly one failure, with the reason refused, and no new
  // message. An envelope that failed to open for another reason does not count.
  bool refused(const messages::BatchResult& result) {
    const auto& outcomes = outcomes_in(result);
    return outcomes.new_messages.empty() && outcomes.failures.size() == 1 &&
           outcomes.failures[0].second.reason == stores::OpenReason::refused;
  }
  std::int64_t rows() { return count("SELECT COUNT(*) FROM message"); }
  // A NULL column, a missing row and a failed query all give nullopt. A test that expects nullopt
  // should therefore also check a column that has a value, to know that the row is there.
  std::optional<std::string> column_of(std::string_view column, std::string_view id) {
    // A placeholder cannot stand for a column name, so the name is formatted into the statement
    // and must be a literal from the test. The id is bound as a parameter.
    auto stmt = db().prepare(fmt::format("SELECT {} FROM message WHERE id = ?1", column), {id});
    if (!stmt) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    auto value = stmt->optional_text(0);
    return value ? *value : std::nullopt;
  }
  // Counts occurrences in the whole log so far. Tests take the count before and after a step,
  // because several cases log the same line.
  std::size_t log_lines_with(std::string_view text) {
    const std::string log = log_text();
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
};

// Each field the service could rewrite, on a copy of an envelope the member sealed with its
// fields bound: the copy is refused with one line naming the field, nothing is stored, and the
// member's true envelope, served afterwards, opens and lands where the member sent it.
TEST_F(EnvelopeChecksTest, ARewrittenFieldIsRefusedAndTheTrueEnvelopeStillOpens) {
  // Two stored messages serve as the true and the false destination: a redirected edit would
  // change the content of the second one.
  const std::string target = ingest_id(1);
  const std::string other = ingest_id(2);
  ASSERT_TRUE(std::holds_alternative<messages::BatchDone>(
      store({bound_item(target, "message", framed_text("first")), bound_item(other, "message", framed_text("second"))})));
  using Rewrite = std::function<void(messages::EnvelopeItem&)>;
  // With edit set, the member seals an edit of target; otherwise a message, with reply_to as its
  // sealed reply target if given. The rewrite is applied to a copy of that envelope.
  const struct {
    std::string field;
    bool edit;
    std::optional<std::string> reply_to;
    Rewrite rewrite;
  } cases[] = {
      {"conversation_id", false, std::nullopt, [](auto& e) { e.conversation_id = "c2"; }},
      {"id", false, std::nullopt, [](auto& e) { e.envelope.id = ingest_id(99); }},
      {"kind", false, std::nullopt, [&](auto& e) {
         // This rewrite makes two fields differ, the kind and the target, as an edit needs a
         // target. The expected line names the kind.
         e.envelope.kind = "edit";
         e.envelope.target_message_id = other;
       }},
      {"kind", true, std::nullopt, [](auto& e) {
         // The reverse: an edit passed off as a new message. If it were taken, the edit's text
         // would appear as a message of its own, which the row count would show.
         e.envelope.kind = "message";
         e.envelope.target_message_id.reset();
       }},
      {"reply_to_id", false, std::nullopt, [&](auto& e) { e.envelope.reply_to_id = target; }},
      {"reply_to_id", false, target, [&](auto& e) { e.envelope.reply_to_id = other; }},
      {"reply_to_id", false, target, [](auto& e) { e.envelope.reply_to_id.reset(); }},
      {"target_message_id", true, std::nullopt, [&](auto& e) { e.envelope.target_message_id = other; }},
      {"sent_at", false, std::nullopt, [](auto& e) { e.envelope.sent_at = "2026-06-01T00:00:00+00:00"; }},
      {"sent_at", false, std::nullopt, [](auto& e) { e.envelope.sent_at = "not a time"; }},
  };
  // The cases use serials 11 to 20, clear of 1 and 2 for the stored messages and of 99 for the
  // rewritten id.
  std::uint64_t serial = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field + (c.edit ? " of an edit" : " of a message"));
    const std::string id = ingest_id(++serial);
    // The text contains the id, so each case seals a different content and a match further down
    // cannot come from an earlier round.
    const std::string text = "sent as " + id;
    auto sealed = c.edit ? bound_item(id, "edit", framed_text(text), target)
                         : bound_item(id, "message", framed_text(text), std::nullopt, c.reply_to);
    // The copy keeps the sealed bytes and has its outer fields changed, so it still decrypts, and
    // the comparison with the sealed fields is what must stop it.
    auto copy = sealed;
    c.rewrite(copy);
    const std::int64_t before = rows();
    // Read anew in each round, because the true envelope of an edit case changes this content for
    // the rounds that follow.
    const std::string first_content = *content_of(target);
    const std::string line = "refused \u2014 " + c.field + ": differs from what the sender sealed";
    const std::size_t lines_before = log_lines_with(line);

    EXPECT_TRUE(refused(store({copy})));
    EXPECT_EQ(rows(), before) << "no row for the rewritten copy";
    EXPECT_EQ(content_of(target), first_content) << "no edit redirected";
    EXPECT_EQ(content_of(other), "second");
    // Looked up under the copy's own id, which in the id case is the rewritten one. No trace of
    // the copy may be left that could make the true envelope look already handled.
    EXPECT_FALSE(stores::is_known_envelope(db(), copy.envelope.id));
    EXPECT_EQ(log_lines_with(line), lines_before + 1) << log_text();

    // An MLS message key serves for one message and is then deleted. Copy and original hold the
    // same ciphertext, so this second opening works only if the refusal left the group's keys as
    // they were.
    auto result = store({sealed});
    ASSERT_TRUE(std::holds_alternative<messages::BatchDone>(result));
    EXPECT_TRUE(outcomes_in(result).failures.empty()) << "the refused copy spent no key";
    // An edit gets no content check under its own id: its text must appear on the message it
    // targets.
    if (c.edit) {
      EXPECT_EQ(content_of(target), text);
    } else {
      EXPECT_EQ(content_of(id), text);
      EXPECT_EQ(column_of("conversation_id", id), "c1");
      EXPECT_EQ(column_of("reply_to_id", id), c.reply_to);
      EXPECT_EQ(column_of("sent_at", id), "2026-01-01T00:00:00.5+00:00");
      EXPECT_EQ(column_of("sent_at_source", id), std::nullopt) << "a sealed time is the sender's";
    }
  }
}

// A sealed time is kept as the sender wrote it, whatever form the service hands back.
TEST_F(EnvelopeChecksTest, TheSealedTimeIsStoredEvenWhenTheServiceWritesTheSameInstantOtherwise) {
  const std::string id = ingest_id(1);
  auto item = bound_item(id, "message", framed_text("hello"));
  // The same instant as the sealed 00:00:00.5+00:00 with a space for the T, more fraction digits
  // and Z for the offset. The check must compare instants: a comparison of text would refuse this
  // honest envelope.
  item.envelope.sent_at = "2026-01-01 00:00:00.500Z";
  ASSERT_TRUE(std::holds_alternative<messages::BatchDone>(store({item})));
  EXPECT_EQ(column_of("sent_at", id), "2026-01-01T00:00:00.5+00:00");
}

// Envelopes of a sender that binds nothing: taken with their message ids and a time near this
// device's clock, the time marked as the service's; anything else refused, nothing stored.
TEST_F(EnvelopeChecksTest, AnUnboundEnvelopeIsTakenOnlyWithIdsAndATimeAndItsTimeIsMarked) {
  const std::string kept = ingest_id(1);
  ASSERT_TRUE(std::holds_alternative<messages::BatchDone>(store({chat(kept, "from an older sender")})));
  EXPECT_EQ(column_of("sent_at_source", kept), "service");
  // The same mark seen through the record reader: the column's "service" becomes the flag
  // sent_at_from_service.
  auto records = message_store::records_by_id(db(), {kept});
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_TRUE(records->front().sent_at_from_service);

  const auto now = std::chrono::system_clock::now();
  // 100 * 1024 = 102400 characters of one letter, which makes any long piece of it easy to find in
  // the log.
  const std::string huge(100 * 1024, 'A');
  using Change = std::function<void(messages::EnvelopeItem&)>;
  const struct {
    std::string name;
    std::string field;
    Change change;
  } cases[] = {
      {"an empty id", "id", [](auto& e) { e.envelope.id = ""; }},
      {"a path for an id", "id", [](auto& e) { e.envelope.id = "../../etc/passwd"; }},
      {"a 100 KB id", "id", [&](auto& e) { e.envelope.id = huge; }},
      {"a reply to no message id", "reply_to_id", [](auto& e) { e.envelope.reply_to_id = "../x"; }},
      {"an edit of no message id", "target_message_id",
       [](auto& e) {
         e.envelope.kind = "edit";
         e.envelope.target_message_id = "x";
       }},
      {"no time", "sent_at", [](auto& e) { e.envelope.sent_at = "not a time"; }},
      {"a time long past", "sent_at", [](auto& e) { e.envelope.sent_at = "1999-01-01T00:00:00Z"; }},
      {"a time two hours ahead", "sent_at",
       [&](auto& e) { e.envelope.sent_at = mls::to_rfc3339(now + std::chrono::hours(2)); }},
  };
  std::uint64_t serial = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The item starts out acceptable and one aspect is changed, so the refusal can be put down to
    // the field named in the case.
    auto item = chat(ingest_id(++serial), "rewritten");
    c.change(item);
    // Ends at the colon, because the reason after it is not the same for all cases. The text
    // between dash and colon must be the whole field name, so "id" does not match a line about
    // reply_to_id.
    const std::string line = "refused \u2014 " + c.field + ":";
    const std::size_t lines_before = log_lines_with(line);
    EXPECT_TRUE(refused(store({item})));
    // The one row is the message kept at the start of the test.
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(log_lines_with(line), lines_before + 1) << log_text();
  }
  // Looks for a run of 100 letters, so a log line may still quote a shorter piece of the id.
  EXPECT_EQ(log_text().find(huge.substr(0, 100)), std::string::npos) << "a huge id is not logged whole";
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_message_change"), 0);
}

TEST_F(EnvelopeChecksTest, ABindingThatDoesNotReadIsRefused) {
  auto item = chat(ingest_id(1), "broken binding");
  // The label followed by the tag of section 1 and nothing more: the length is missing. The label
  // matches, so this is an error and not an envelope without a binding.
  item.mls_message = seal(framed_text("broken binding"), bytes_of_text("venlox-envelope-v1\x01"));
  // The envelope carries the message in encoded form as well. Without this line it would still
  // hold the bytes that chat() made, with no broken binding in them.
  item.envelope.ciphertext = messages::encode_mls_ciphertext(item.mls_message);
  EXPECT_TRUE(refused(store({item})));
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(log_lines_with("refused \u2014 binding: the sealed envelope fields do not read"), 1u);
}

// This device's seal carries the fields it is given, and a binding without a time takes the
// time of sealing, which the result reports for the post.
TEST_F(EnvelopeChecksTest, TheSealCarriesTheBindingAsItsAuthenticatedData) {
  // In MLS the authenticated data of a private message is covered by the encryption's integrity
  // check but travels readable, so it can be taken from the ciphertext without any group key.
  auto authenticated_data = [](const crypto::Bytes& ciphertext) {
    auto message =
        grovekit::decode_exact_with(ciphertext, [](grovekit::Reader& r) { return grovekit::decode_mls_message(r); });
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a lambda
    // that returns one. After a failure the lambda gives empty bytes, which the checks below
    // reject.
    EXPECT_TRUE(message);
    const auto* priv = message ? std::get_if<grovekit::PrivateMessage>(&message->body) : nullptr;
    return priv ? priv->authenticated_data : crypto::Bytes{};
  };
  const EnvelopeBinding reply{.conversation_id = "c1",
                             .envelope_id = kBindingId,
                             .kind = "message",
                             .reply_to_id = kBindingTarget,
                             .target_message_id = std::nullopt,
                             .sent_at = "2026-01-01T00:00:00Z"};
  auto sealed = messages::seal_application_message(db(), state().ds().signers, kConversation, framed_text("hi"), reply);
  ASSERT_TRUE(sealed) << sealed.error().display();
  EXPECT_EQ(authenticated_data(sealed->ciphertext), messages::encode_envelope_binding(reply));
  EXPECT_EQ(sealed->sent_at, "2026-01-01T00:00:00Z");

  auto control = messages::seal_application_message(db(), state().ds().signers, kConversation, framed_text("r"),
                                                    messages::control_envelope_binding("c1", kBindingId));
  ASSERT_TRUE(control) << control.error().display();
  auto bound = messages::decode_envelope_binding(authenticated_data(control->ciphertext));
  ASSERT_TRUE(bound && *bound);
  // The post has to carry the very time that was sealed. A receiver compares the two, so a second
  // reading of the clock for the post could make it refuse the envelope.
  EXPECT_EQ((*bound)->sent_at, control->sent_at);
  EXPECT_TRUE(api::parse_rfc3339(control->sent_at)) << control->sent_at;
}

}  // namespace
}  // namespace venlox::engine::testing
