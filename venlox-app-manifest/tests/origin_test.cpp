// The message origin: its rules with their messages, the bounded decoder and the encoder.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "venlox/api/import_source.hpp"
#include "venlox/app_manifest/origin.hpp"

namespace venlox::app_manifest {
namespace {

// A valid origin with the optional fields left unset. The rows below each start from it, so a
// refusal can be put down to what the row changed.
MessageOrigin discord() {
  MessageOrigin o;
  o.source = "discord";
  o.author_id = "42";
  o.author_name = "Ada";
  o.message_id = "7";
  o.sent_at = 1000;
  return o;
}

// Here the error is the message itself, unlike the manifest error, which has to be asked for its
// text.
std::string verdict(const MessageOrigin& o) {
  const auto checked = validate_message_origin(o);
  return checked ? "ok" : checked.error();
}

// Besides the limits, the rows fix which rule speaks first. Thirteen reactions of which one has
// count 0 are reported as too many, so the number of reactions is checked before the reactions
// themselves.
TEST(AppManifestOrigin, RulesInOrderWithTheirMessages) {
  struct Case {
    std::string_view what;
    // A plain function pointer, to which a lambda converts only if it captures nothing. A row can
    // therefore work with constants and its argument, but not with locals of the test.
    void (*change)(MessageOrigin&);
    // A view, not a copy. The row for the capital source points into `source_rule`, so that string
    // must outlive the table and stay unchanged once the table is built.
    std::string_view outcome;
  };
  constexpr std::string_view kDigits = "origin `author_id` must be 1 to 32 digits";
  // An origin names one of the import's sources, every one of which the refusal lists in order.
  std::string source_rule = "origin `source` must be one of: ";
  // Built from the importer's own table, so a source added there needs no edit here. The last name
  // is recognised by its address, which works only because the loop takes references; with a copy
  // the addresses would never match and a comma would follow the last name too.
  for (const auto& name : api::kImportSourceNames) source_rule += std::string(name.key) + (&name == &api::kImportSourceNames.back() ? "" : ", ");
  // The expected text comes from the same table the test is about, so its beginning is also held
  // against a literal. This catches a reordering or loss of the first four sources.
  ASSERT_TRUE(source_rule.starts_with("origin `source` must be one of: discord, slack, telegram, matrix")) << source_rule;
  // The source decides the id rules, so rows that switch it also set ids that fit, up to the field
  // they mean to break. A Slack timestamp needs digits on both sides of its single dot, and 16 + 1
  // + 16 makes the 33 bytes that are one too many. A Matrix user needs the '@' and the ':' but may
  // have nothing around them. Names are counted in characters: 100 emoji pass though they take 400
  // bytes.
  const Case cases[] = {
      {"as built", [](MessageOrigin&) {}, "ok"},
      {"capital source", [](MessageOrigin& o) { o.source = "Discord"; }, source_rule},
      {"id 0", [](MessageOrigin& o) { o.author_id = "0"; }, "ok"},
      {"32 digits", [](MessageOrigin& o) { o.author_id = std::string(32, '9'); }, "ok"},
      {"33 digits", [](MessageOrigin& o) { o.author_id = std::string(33, '9'); }, kDigits},
      {"negative id", [](MessageOrigin& o) { o.author_id = "-1"; }, kDigits},
      {"12a", [](MessageOrigin& o) { o.author_id = "12a"; }, kDigits},
      {"telegram digits", [](MessageOrigin& o) { o.source = "telegram"; o.message_id = "x"; },
       "origin `message_id` must be 1 to 32 digits"},
      {"slack user", [](MessageOrigin& o) { o.source = "slack"; o.author_id = "U024BE7LH"; o.message_id = "12.345"; },
       "ok"},
      {"slack lower-case user", [](MessageOrigin& o) { o.source = "slack"; o.author_id = "u024be7lh"; },
       "origin `author_id` must be a Slack user id"},
      {"slack .5", [](MessageOrigin& o) { o.source = "slack"; o.author_id = "U1"; o.message_id = ".5"; },
       "origin `message_id` must be a Slack message timestamp"},
      {"slack 5.", [](MessageOrigin& o) { o.source = "slack"; o.author_id = "U1"; o.message_id = "5."; },
       "origin `message_id` must be a Slack message timestamp"},
      {"slack 1.2.3", [](MessageOrigin& o) { o.source = "slack"; o.author_id = "U1"; o.message_id = "1.2.3"; },
       "origin `message_id` must be a Slack message timestamp"},
      {"slack 33 bytes",
       [](MessageOrigin& o) { o.source = "slack"; o.author_id = "U1"; o.message_id = std::string(16, '1') + "." + std::string(16, '2'); },
       "origin `message_id` must be a Slack message timestamp"},
      {"matrix", [](MessageOrigin& o) { o.source = "matrix"; o.author_id = "@alice:hs1"; o.message_id = "$ev"; }, "ok"},
      {"matrix @:", [](MessageOrigin& o) { o.source = "matrix"; o.author_id = "@:"; o.message_id = "$ev"; }, "ok"},
      {"matrix no @", [](MessageOrigin& o) { o.source = "matrix"; o.author_id = "alice:hs1"; },
       "origin `author_id` must be a Matrix user id (`@name:server`)"},
      {"matrix no server", [](MessageOrigin& o) { o.source = "matrix"; o.author_id = "@alice"; },
       "origin `author_id` must be a Matrix user id (`@name:server`)"},
      {"matrix space", [](MessageOrigin& o) { o.source = "matrix"; o.author_id = "@a:b"; o.message_id = "a b"; },
       "origin `message_id` must be a Matrix id of 1 to 255 printable characters"},
      {"matrix 255", [](MessageOrigin& o) { o.source = "matrix"; o.author_id = "@a:b"; o.message_id = std::string(255, 'x'); },
       "ok"},
      {"matrix 256", [](MessageOrigin& o) { o.source = "matrix"; o.author_id = "@a:b"; o.message_id = std::string(256, 'x'); },
       "origin `message_id` must be a Matrix id of 1 to 255 printable characters"},
      {"blank name", [](MessageOrigin& o) { o.author_name = "   "; }, "origin `author_name` is empty"},
      {"empty username", [](MessageOrigin& o) { o.author_username = ""; }, "ok"},
      {"100 letters", [](MessageOrigin& o) { o.author_name = std::string(100, 'a'); }, "ok"},
      {"101 letters", [](MessageOrigin& o) { o.author_name = std::string(101, 'a'); },
       "origin `author_name` is longer than 100 characters"},
      {"100 emoji", [](MessageOrigin& o) { o.author_name.clear(); for (int i = 0; i < 100; ++i) o.author_name += "\U0001F600"; },
       "ok"},
      {"101 letters of username", [](MessageOrigin& o) { o.author_username = std::string(101, 'a'); },
       "origin `author_username` is longer than 100 characters"},
      {"U+0085 in the name", [](MessageOrigin& o) { o.author_name = "A\u0085"; },
       "origin `author_name` contains control characters"},
      {"DEL in the username", [](MessageOrigin& o) { o.author_username = "a\x7f"; },
       "origin `author_username` contains control characters"},
      {"sent_at 0", [](MessageOrigin& o) { o.sent_at = 0; }, "ok"},
      {"sent_at -1", [](MessageOrigin& o) { o.sent_at = -1; }, "origin `sent_at` is negative"},
      {"edited_at -1", [](MessageOrigin& o) { o.edited_at = -1; }, "origin `edited_at` is negative"},
      {"reply_to", [](MessageOrigin& o) { o.reply_to = "x"; }, "origin `reply_to` must be 1 to 32 digits"},
      {"thread_parent", [](MessageOrigin& o) { o.thread_parent = ""; }, "origin `thread_parent` must be 1 to 32 digits"},
      {"12 reactions", [](MessageOrigin& o) { o.reactions.assign(12, {"👍", 1}); }, "ok"},
      {"13 reactions, one bad", [](MessageOrigin& o) { o.reactions.assign(13, {"👍", 1}); o.reactions[0].count = 0; },
       "origin `reactions` holds more than 12"},
      {":fire:", [](MessageOrigin& o) { o.reactions = {{":fire:", 1}}; }, "origin `reactions` holds an invalid reaction"},
      {"empty reaction", [](MessageOrigin& o) { o.reactions = {{"", 1}}; }, "origin `reactions` holds an invalid reaction"},
      {"blank reaction", [](MessageOrigin& o) { o.reactions = {{"  ", 1}}; }, "origin `reactions` holds an invalid reaction"},
      {"48 characters", [](MessageOrigin& o) { o.reactions = {{std::string(48, 'f'), 1}}; }, "ok"},
      {"49 characters", [](MessageOrigin& o) { o.reactions = {{std::string(49, 'f'), 1}}; },
       "origin `reactions` holds an invalid reaction"},
      {"count 0", [](MessageOrigin& o) { o.reactions = {{"fire", 0}}; }, "origin `reactions` holds an invalid reaction"},
  };
  // Each row changes a fresh origin, so no change carries over to the next. The encoder does not
  // validate, which lets the refused origins be written out too and offered to the decoder.
  for (const auto& c : cases) {
    MessageOrigin o = discord();
    c.change(o);
    EXPECT_EQ(verdict(o), c.outcome) << c.what;
    // The decoder accepts exactly what the validator does.
    EXPECT_EQ(decode_message_origin(encode_message_origin(o)).has_value(), c.outcome == "ok") << c.what;
  }
}

// Unset optional fields and an empty list of reactions leave no key behind, but `author_is_bot` is
// written even when false.
TEST(AppManifestOrigin, EncodesInDeclaredOrderLeavingOutWhatIsAbsent) {
  EXPECT_EQ(encode_message_origin(discord()),
            R"({"source":"discord","author_id":"42","author_name":"Ada","author_is_bot":false,"message_id":"7","sent_at":1000})");
  MessageOrigin full = discord();
  full.author_name = "A \"q\" \\ /\t\x01é";
  full.author_username = "ada";
  full.author_is_bot = true;
  full.edited_at = 2000;
  full.reply_to = "6";
  full.thread_parent = "5";
  // The two entries are written in the order given here; the encoder does not sort them by name or
  // count.
  full.reactions = {{"👍", 3}, {"fire", 1}};
  EXPECT_EQ(encode_message_origin(full),
            "{\"source\":\"discord\",\"author_id\":\"42\",\"author_name\":\"A \\\"q\\\" \\\\ /\\t\\u0001\xC3\xA9\","
            "\"author_username\":\"ada\",\"author_is_bot\":true,\"message_id\":\"7\",\"sent_at\":1000,"
            "\"edited_at\":2000,\"reply_to\":\"6\",\"thread_parent\":\"5\","
            "\"reactions\":[{\"name\":\"\xF0\x9F\x91\x8D\",\"count\":3},{\"name\":\"fire\",\"count\":1}]}");
  // A control character is written escaped, but no valid origin holds one.
  EXPECT_FALSE(decode_message_origin(encode_message_origin(full)));
  // Without the tab and U+0001 the origin is valid again, so the same record can now make the full
  // round trip, with its quotes and backslash restored by the decoder.
  full.author_name = "A \"q\" \\ / é";
  EXPECT_EQ(decode_message_origin(encode_message_origin(full)), full);
}

TEST(AppManifestOrigin, DecodingIsBoundedStrictAndSkipsUnknownKeys) {
  // Serves both as the stem for the padded texts and as the exact text expected from the
  // re-encoding at the end.
  const std::string minimal = encode_message_origin(discord());
  // An unknown key's text pads the object to an exact size.
  const auto sized = [&](std::size_t size) {
    // Cuts off the closing brace and opens one more member, whose value will be the padding.
    std::string head = minimal.substr(0, minimal.size() - 1) + ",\"pad\":\"";
    // The 2 stands for the closing quote and brace still to come. `size` must be at least the
    // head's length plus 2, since the subtraction is unsigned and would wrap to a huge count.
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  // Checks the helper first: if its arithmetic were off by one, the two checks of the limit would
  // prove nothing.
  ASSERT_EQ(sized(2048).size(), 2048u);
  EXPECT_EQ(decode_message_origin(sized(2048)), discord());
  // One byte over the limit is refused although the text is well formed and the excess sits in a
  // key that would be skipped. The limit is on the whole text, not on the known fields.
  EXPECT_FALSE(decode_message_origin(sized(2049)));

  struct Case {
    std::string text;
    bool decodes;
  };
  // Absent and null are not the same: `author_is_bot` and `reactions` may be left out but not be
  // null, while `author_username` may be null. A repeated key fails even with an equal value, and
  // 1000.0 is not taken as an integer. An array in field order is accepted as well: seven elements
  // reach `sent_at` and suffice, eleven cover all the fields, and a twelfth is refused. Reactions
  // follow the same pattern, so ["x",2] works and ["x"] lacks its count.
  const Case cases[] = {
      {" \n" + minimal + "\t ", true},
      {minimal + " x", false},
      {R"({"source":"discord","source":"discord","author_id":"42","author_name":"Ada","message_id":"7","sent_at":1})", false},
      {R"({"source":"discord","author_id":"42","author_name":"Ada","message_id":"7","sent_at":1,"foo":{"a":[1]}})", true},
      {R"({"source":"discord","author_id":"42","author_name":"Ada","author_username":null,"message_id":"7","sent_at":1})", true},
      {R"({"source":"discord","author_id":"42","author_name":"Ada","author_is_bot":null,"message_id":"7","sent_at":1})", false},
      {R"({"source":"discord","author_id":"42","author_name":"Ada","message_id":"7","sent_at":1000.0})", false},
      {R"({"source":"discord","author_id":"42","author_name":"Ada","message_id":"7"})", false},
      {R"({"source":"discord","author_id":42,"author_name":"Ada","message_id":"7","sent_at":1})", false},
      {R"({"source":"discord","author_id":"42","author_name":"Ada","message_id":"7","sent_at":1,"reactions":null})", false},
      {R"({"source":"discord","author_id":"42","author_name":"Ada","message_id":"7","sent_at":1,"reactions":[["x",2],{"name":"y","count":1,"z":0}]})", true},
      {R"({"source":"discord","author_id":"42","author_name":"Ada","message_id":"7","sent_at":1,"reactions":[["x"]]})", false},
      {R"(["discord","42","Ada",null,false,"7",1])", true},
      {R"(["discord","42","Ada",null,false,"7",1,null,null,null,[],"extra"])", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_message_origin(c.text).has_value(), c.decodes) << c.text;

  // Re-encoding drops what the record does not know; a missing author_is_bot is written false.
  const auto skipped = decode_message_origin(
      R"({"foo":1,"source":"discord","author_id":"42","author_name":"Ada","message_id":"7","sent_at":1000})");
  // Must stop on failure, as the next line dereferences the result.
  ASSERT_TRUE(skipped);
  // The input has the same field values as the base origin, so the output must match its encoding
  // byte for byte.
  EXPECT_EQ(encode_message_origin(*skipped), minimal);
}

// A rule is picked by source and kind of id together: "1.2" is fine as a Slack message id but not
// as a Slack user id.
TEST(AppManifestOrigin, IdRulesServeTheImporterDirectly) {
  EXPECT_TRUE(origin_id_rule("slack", OriginIdKind::message).accepts("1.2"));
  EXPECT_FALSE(origin_id_rule("slack", OriginIdKind::user).accepts("1.2"));
  // A source that is not known gets the digits rule and not an error, so this lookup cannot serve
  // as a check of the source.
  EXPECT_EQ(origin_id_rule("elsewhere", OriginIdKind::user).description, "1 to 32 digits");
  EXPECT_EQ(origin_id_rule("matrix", OriginIdKind::message).description, "a Matrix id of 1 to 255 printable characters");
}

}  // namespace
}  // namespace venlox::app_manifest
