// Reading manifests and grants: defaults, sets, both forms, and every kind of refusal with its
// text and position.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "venlox/app_manifest/manifest.hpp"
#include "venlox/app_manifest/validation.hpp"

namespace venlox::app_manifest {
namespace {

// Reads manifests and grants from JSON and checks the values that result, the exact text of each
// refusal, the written form, and the comparison of channel names and patterns. Records may be
// given as objects or as positional arrays, and absent optional fields take defaults. Reading from
// text reports a line and column; reading from an already parsed value cannot. parse_manifest
// wraps the same reader's message in its own. Writing leaves out certain empty values, and reading
// the result gives an equal manifest again.
TEST(AppManifestReading, AMinimalManifestTakesEveryDefault) {
  const auto objects = read_manifest_json(R"({"name":"bot","version":"1"})");
  ASSERT_TRUE(objects) << objects.error().text();
  Manifest expected;
  expected.name = "bot";
  expected.version = "1";
  EXPECT_EQ(*objects, expected);
  EXPECT_EQ(objects->read.events, std::set<EventKind>{EventKind::created});
  EXPECT_FALSE(objects->schema);
  // The positional form begins with `$schema`.
  EXPECT_EQ(read_manifest_json(R"([null,"bot","1"])"), expected);
  // A `read` given as an object defaults field by field.
  EXPECT_EQ(read_manifest_json(R"({"name":"bot","version":"1","read":{}})")->read.events,
            std::set<EventKind>{EventKind::created});
  // An explicit empty list is kept as empty; the default of created applies only when the key is
  // absent.
  EXPECT_TRUE(read_manifest_json(R"({"name":"bot","version":"1","read":{"events":[]}})")->read.events.empty());
  // Grants, unlike a read scope, default to no events.
  EXPECT_TRUE(read_admin_grants(api::ordered_json::object())->events.empty());
}

TEST(AppManifestReading, SetsAreSortedAndMergedListsKeepEverything) {
  // Shows the looser forms the reader takes: repeated set members, a variant written as an object
  // with a null value, a positional schedule without its offset, and null for $schema and
  // arg_hint. Two commands named "x" are also read without complaint, so uniqueness is not
  // something the reader guarantees.
  const auto m = read_manifest_json(R"({"name":"b","version":"1","triggers":["webhook","messages","messages",
      {"mentions":null}],"egress":["beta","alpha","beta"],"actions":[{"post":null},"react","reply"],
      "commands":[{"name":"x","description":"d"},{"name":"x","description":"e","arg_hint":null,"request":true}],
      "schedules":[["tick",60]],"$schema":null})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->triggers, (std::set<TriggerKind>{TriggerKind::messages, TriggerKind::mentions, TriggerKind::webhook}));
  // Copied into a vector because comparing two sets would not show the iteration order, which is
  // what later output depends on.
  EXPECT_EQ(std::vector<std::string>(m->egress.begin(), m->egress.end()), (std::vector<std::string>{"alpha", "beta"}));
  // Actions iterate in the order of the enumeration, not by name: alphabetically, react would come
  // before reply.
  EXPECT_EQ(std::vector<ActionKind>(m->actions.begin(), m->actions.end()),
            (std::vector<ActionKind>{ActionKind::post, ActionKind::reply, ActionKind::react}));
  // Both entries survive despite the equal name, and the check guards the index used below.
  ASSERT_EQ(m->commands.size(), 2u);
  EXPECT_EQ(m->commands[1].description, "e");
  EXPECT_TRUE(m->commands[1].request);
  EXPECT_FALSE(m->commands[1].arg_hint);
  // The omitted third element gives an offset of 0.
  EXPECT_EQ(m->schedules, (std::vector<ScheduleSpec>{{"tick", 60, 0}}));
}

TEST(AppManifestReading, RefusalsCarryTheirTextAndPosition) {
  struct Case {
    std::string_view document;
    std::string_view error;
  };
  // Columns count from 1 and show where reading stopped. A duplicate or unknown key is reported at
  // its closing quote: in the duplicate row the second "name" fills columns 13 to 18. A missing
  // field is reported at the closing brace, column 15 for the 15 characters of {"version":"1"}. A
  // wrong array length is placed just before the opening bracket, hence column 0 for ["bot"] and
  // 39 for the inner array that opens at 40. Numbers are judged by their written form, so 1e3 is
  // floating point although it is whole, and 4294967296 is one more than a u32 holds.
  const Case cases[] = {
      {R"({"name":"b","version":"1","grants":{}})",
       "unknown field `grants`, expected one of `$schema`, `name`, `version`, `description`, `triggers`, `read`, "
       "`actions`, `state`, `egress`, `commands`, `schedules` at line 1 column 34"},
      {R"({"name":"b","version":"1","schedules":[{"name":"t","every":60,"at":1}]})",
       "unknown field `at`, expected one of `name`, `every`, `offset` at line 1 column 66"},
      {R"({"name":"b","version":"1","state":{"quota":1,"max":2}})",
       "unknown field `max`, expected `quota` at line 1 column 50"},
      {R"({"name":"b","name":"c","version":"1"})", "duplicate field `name` at line 1 column 18"},
      {R"({"version":"1"})", "missing field `name` at line 1 column 15"},
      {R"({"name":"b"})", "missing field `version` at line 1 column 12"},
      {R"({"name":"b","version":"1","actions":["fly"]})",
       "unknown variant `fly`, expected one of `post`, `reply`, `react`, `edit_own`, `delete_own`, "
       "`transfer_history` at line 1 column 42"},
      {R"({"name":"b","version":"1","read":{"events":["deleted"]}})",
       "unknown variant `deleted`, expected `created` or `edited` at line 1 column 53"},
      {R"({"name":"b","version":"1","read":{"history":4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 54"},
      {R"({"name":"b","version":"1","schedules":[{"name":"t","every":-60}]})",
       "invalid value: integer `-60`, expected u64 at line 1 column 62"},
      {R"({"name":"b","version":"1","schedules":[{"name":"t","every":60.0}]})",
       "invalid type: floating point `60.0`, expected u64 at line 1 column 63"},
      {R"({"name":"b","version":"1","state":{"quota":1e3}})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 46"},
      {R"({"name":"b","version":"1","description":null})",
       "invalid type: null, expected a string at line 1 column 44"},
      {R"({"name":"b","version":"1","commands":[{"name":"x","description":"d","request":"yes"}]})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 83"},
      {R"(["bot"])", "invalid length 1, expected struct Manifest with 11 elements at line 1 column 0"},
      {R"({"name":"b","version":"1","schedules":[["tick"]]})",
       "invalid length 1, expected struct ScheduleSpec with 3 elements at line 1 column 39"},
      {R"({"name":"b","version":"1","read":"all"})",
       "invalid type: string \"all\", expected struct ReadScope at line 1 column 38"},
      {R"({"name":"b","version":"1","egress":"x.example"})",
       "invalid type: string \"x.example\", expected a sequence at line 1 column 46"},
      {R"({"name":"b","version":"1"} x)", "trailing characters at line 1 column 28"},
      // A positional record stops at the first value past its last field.
      {R"([null,"b","1","d",[],{},[],{},[],[],[],"extra"])",
       "trailing characters at line 1 column 40"},
      {R"({"name":"b","version":"1")", "EOF while parsing an object at line 1 column 25"},
  };
  for (const auto& c : cases) {
    const auto read = read_manifest_json(c.document);
    // Leaves the test at the first document that is wrongly accepted, because error() is only
    // meaningful on a failed read.
    ASSERT_FALSE(read) << c.document;
    EXPECT_EQ(read.error().text(), c.error) << c.document;
    // The validator passes the reader's message on inside its own.
    const auto parsed = parse_manifest(c.document);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().text(), fmt::format("`venlox-app.json` is not valid: {}", c.error));
  }
}

// The message is the same as for text input but ends without a line and column, since a parsed
// value no longer knows its place in the source.
TEST(AppManifestReading, GrantsFromAParsedValueCarryNoPosition) {
  const auto grants = read_admin_grants(api::ordered_json::parse(R"({"channels":[{"id":"c1"}]})"));
  ASSERT_FALSE(grants);
  EXPECT_EQ(grants.error().text(), "missing field `name`");
  const auto unknown = read_admin_grants(api::ordered_json::parse(R"({"channels":[],"scopes":[]})"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(),
            "unknown field `scopes`, expected one of `channels`, `history`, `events`, `actions`, `egress`");
  // Only three of the five fields are given, and the missing actions and egress take their
  // defaults. A manifest cut short in this way is refused only when a required field is missing.
  const auto positional = read_admin_grants(api::ordered_json::parse(R"([[["c1","general"]],3,["edited"]])"));
  ASSERT_TRUE(positional) << positional.error().text();
  EXPECT_EQ(positional->channels, (std::vector<ChannelGrant>{{"c1", "general"}}));
  EXPECT_EQ(positional->history, 3u);
  EXPECT_EQ(positional->events, std::set<EventKind>{EventKind::edited});
}

TEST(AppManifestReading, TheWrittenFormLeavesOutWhatHoldsNothingAndReadsBack) {
  // The first command sets neither arg_hint nor request and the second sets both, so one output
  // shows both ways of writing a command.
  auto m = read_manifest_json(R"({"name":"b","version":"1","triggers":["commands"],
      "commands":[{"name":"x","description":"d"},{"name":"y","description":"e","arg_hint":"h","request":true}]})");
  ASSERT_TRUE(m) << m.error().text();
  const auto text = api::to_json_text(manifest_to_json(*m));
  ASSERT_TRUE(text);
  // The absent $schema, the empty schedules, and a command's missing hint and false request are
  // left out. An empty description, actions or egress and a zero quota are still written, so
  // "empty" does not mean "omitted" for every field.
  EXPECT_EQ(*text, R"({"name":"b","version":"1","description":"","triggers":["commands"],)"
                   R"("read":{"channels":[],"history":0,"events":["created"]},"actions":[],"state":{"quota":0},)"
                   R"("egress":[],"commands":[{"name":"x","description":"d"},)"
                   R"({"name":"y","description":"e","arg_hint":"h","request":true}]})");
  // Whatever the writer leaves out must equal the reader's default; changing one without the other
  // breaks this round trip.
  EXPECT_EQ(read_manifest_json(*text), *m);
  const auto grants = api::to_json_text(admin_grants_to_json(AdminGrants{}));
  // Grants are written with all five keys even when every one of them is empty.
  EXPECT_EQ(*grants, R"({"channels":[],"history":0,"events":[],"actions":[],"egress":[]})");
}

TEST(AppManifestChannels, NamesAndPatternsCompareInTheirNormalForm) {
  // An absent form means that the text has no normal form and so cannot name a channel.
  struct Normal {
    std::string_view text;
    std::optional<std::string_view> form;
  };
  // Exactly one leading '#' is dropped, so "##ops" keeps its second one. Text that is then empty,
  // or that contains white space or '*', has no form; the white space includes U+00A0 and U+2003.
  // The last row shows that a sigma at the start of a word keeps its ordinary lower-case shape.
  const Normal normals[] = {
      {"#General", "general"}, {"##ops", "#ops"},  {"#", std::nullopt},        {"", std::nullopt},
      {"a b", std::nullopt},   {"a\u00A0b", std::nullopt}, {"a*", std::nullopt}, {"#\u2003x", std::nullopt},
      // Full mapping: one character may become several; a final sigma takes its final form.
      {"\u0130", "i\u0307"},   {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},
      {"\u03A3\u0391", "\u03C3\u03B1"},
  };
  for (const auto& n : normals) {
    const auto form = normalize_channel_name(n.text);
    if (n.form) {
      // Stops before the dereference below when a form was expected but none came back.
      ASSERT_TRUE(form) << n.text;
      EXPECT_EQ(*form, *n.form) << n.text;
    } else {
      EXPECT_FALSE(form) << n.text;
    }
  }

  struct Match {
    std::vector<std::string> patterns;
    std::string_view name;
    bool matches;
  };
  // "*" accepts a name only if that name has a normal form, so "*" and the empty name are refused.
  // A pattern without a form matches nothing, not even its own text, as "#a b" shows, but it does
  // not block later ones: after "#" the pattern "ops" still matches "#OPS". An empty list matches
  // nothing.
  const Match matches[] = {
      {{"*"}, "#x", true},          {{"*"}, "*", false},        {{"*"}, "", false},
      {{"#General"}, "general", true}, {{"#a b"}, "a b", false}, {{}, "general", false},
      {{"#", "ops"}, "#OPS", true},   {{"#ops"}, "dev", false},
  };
  for (const auto& m : matches) EXPECT_EQ(channel_patterns_match(m.patterns, m.name), m.matches) << m.name;

  EXPECT_EQ(channel_pattern_text("*"), "*");
  // A pattern with a normal form is shown as '#' followed by that form, whether or not it was
  // written with one. Without a form, as for "#a b" below, it is shown as written.
  EXPECT_EQ(channel_pattern_text("Ops"), "#ops");
  EXPECT_EQ(channel_pattern_text("#GENERAL"), "#general");
  EXPECT_EQ(channel_pattern_text("#a b"), "#a b");

  Manifest m;
  m.read.channels = {"#General", "ops"};
  const std::vector<ChannelGrant> channels = {{"c1", "general"}, {"c2", "dev"}, {"c3", "OPS"}};
  std::vector<ChannelGrant> named;
  // Copying the results into a vector allows one comparison of both order and content. The names
  // come back as given, so c3 is still "OPS" although it matched through "ops".
  for (const auto& c : channels_in_scope(m, channels)) named.push_back(c);
  EXPECT_EQ(named, (std::vector<ChannelGrant>{{"c1", "general"}, {"c3", "OPS"}}));
}

}  // namespace
}  // namespace venlox::app_manifest
