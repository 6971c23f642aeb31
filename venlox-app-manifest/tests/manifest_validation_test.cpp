// The manifest's rules in their order, each failure with its exact text, and the grants test.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "venlox/app_manifest/validation.hpp"
#include "venlox/text/quoting.hpp"

namespace venlox::app_manifest {
namespace {

// A manifest text from its parts (each part a `"key": value` member or empty).
std::string doc(std::string_view name, std::string_view version, std::string_view rest = "") {
  // The name and version go in as raw JSON, so callers supply the quotes: `"b"` and `"1"` with no
  // rest give {"name":"b","version":"1"}. The comma before `rest` is written only when there is
  // something after it, since a trailing comma is not valid JSON. `rest` is therefore bare
  // members, without a leading comma or outer braces. Doubled braces are how fmt writes literal
  // ones.
  return fmt::format(R"({{"name":{},"version":{}{}{}}})", name, version, rest.empty() ? "" : ",", rest);
}

// Folds success and failure into one string, so a table row can compare both the same way. Because
// the whole message is compared, a change of wording in the validator has to be made in these
// tables too.
std::string outcome(std::string_view document) {
  const auto m = parse_manifest(document);
  return m ? "ok" : m.error().text();
}

// The result includes the surrounding quotes, so it can stand directly as a JSON value. It is used
// where the text is data that may need escaping, whereas fixed values are written as raw literals.
std::string quoted_json(std::string_view text) {
  std::string out;
  text::append_json_string(out, text);
  return out;
}

// The name and version are valid here, so the outcome depends on the one host alone.
std::string egress_doc(std::string_view host) { return doc(R"("b")", R"("1")", "\"egress\":[" + quoted_json(host) + "]"); }

// Limits are tested from both sides: a name of 64 letters passes and one of 65 fails. A version is
// judged by what is left after blanks are ignored: " x " passes, while three spaces or a lone
// U+3000 count as empty.
TEST(AppManifestValidation, NameVersionAndChannelsInTheirOrder) {
  struct Case {
    std::string document;
    std::string outcome;
  };
  // The common ending of the name message. What stands before it is the name in escaped form, so a
  // quote or a newline in a name shows up as \" or \n and the message stays on one line.
  const std::string name_tail =
      " is not valid: lowercase letters, digits and '-', 1 to 64 characters, starting with a letter or digit";
  // In the channel rows the leading '#' is optional and capitals are accepted, as "ops" and
  // "General" show. The star counts only as a whole entry: "*" passes but "#*" does not, and a
  // bare "#" has no name behind it.
  const Case cases[] = {
      {doc(R"("my-bot")", R"("1.0")"), "ok"},
      {doc(R"("7up")", R"("dev")"), "ok"},
      {doc(R"("my-bot")", R"(" x ")"), "ok"},
      {doc(R"("-bot")", R"("1")"), "`name` \"-bot\"" + name_tail},
      {doc(R"("My-Bot")", R"("1")"), "`name` \"My-Bot\"" + name_tail},
      {doc(R"("my_bot")", R"("1")"), "`name` \"my_bot\"" + name_tail},
      {doc(R"("")", R"("1")"), "`name` \"\"" + name_tail},
      {doc(quoted_json(std::string(65, 'a')), R"("1")"), "`name` \"" + std::string(65, 'a') + "\"" + name_tail},
      {doc(quoted_json(std::string(64, 'a')), R"("1")"), "ok"},
      {doc(R"("My Bot")", R"("1")"), "`name` \"My Bot\"" + name_tail},
      {doc(R"("a\"b\n")", R"("1")"), "`name` \"a\\\"b\\n\"" + name_tail},
      // A bad name and a bad version: only the name is reported.
      {doc(R"("Bad")", R"("")"), "`name` \"Bad\"" + name_tail},
      {doc(R"("b")", R"("")"), "`version` must not be empty"},
      {doc(R"("b")", R"("   ")"), "`version` must not be empty"},
      {doc(R"("b")", R"("\u3000")"), "`version` must not be empty"},
      {doc(R"("b")", R"("1")", R"("read":{"channels":["*","#general","ops","General"]})"), "ok"},
      {doc(R"("b")", R"("1")", R"("read":{"channels":["ops","#"]})"),
       "`read.channels` entry \"#\" is not valid: use \"#name\" or \"*\""},
      {doc(R"("b")", R"("1")", R"("read":{"channels":["#*"]})"),
       "`read.channels` entry \"#*\" is not valid: use \"#name\" or \"*\""},
      {doc(R"("b")", R"("1")", R"("read":{"channels":["a b"]})"),
       "`read.channels` entry \"a b\" is not valid: use \"#name\" or \"*\""},
      {doc(R"("b")", R"("1")", R"("read":{"channels":[""]})"),
       "`read.channels` entry \"\" is not valid: use \"#name\" or \"*\""},
  };
  // EXPECT keeps going after a mismatch, so one run shows each failing row; the streamed document
  // tells which row it was.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.document), c.outcome) << c.document;
}

TEST(AppManifestValidation, EgressHostsByTheirFirstFailingTest) {
  struct Case {
    std::string host;
    std::string_view reason;  // empty: the host passes
  };
  const Case cases[] = {
      {"api.example", ""},
      {"xn--bcher-kva.example", ""},
      {"1.2.3.x", ""},
      {"", "a host name is 1 to 253 characters"},                                   // a
      {std::string(250, 'a') + ".com", "a host name is 1 to 253 characters"},      // a: 254 bytes
      {"ftp://api.example", "give the bare host name, without scheme or path"},    // b before d
      {"api.example/docs", "give the bare host name, without scheme or path"},     // b
      {"*.example", "wildcards are not allowed; list each host exactly"},          // c
      {"api.example:443", "ports and IP literals are not allowed"},                // d
      {"[::1]", "ports and IP literals are not allowed"},                          // d before e
      {"[fe80]", "ports and IP literals are not allowed"},                         // e
      {"Api.example", "host names are lowercase"},                                 // f
      {"localhost", "a host name has at least two labels"},                        // g
      {"a..example", "not a valid DNS host name"},                                 // h: empty label
      {"api.example.", "not a valid DNS host name"},                               // h: trailing dot
      {"-a.example", "not a valid DNS host name"},                                 // h: leading hyphen
      {"a-.example", "not a valid DNS host name"},                                 // h: trailing hyphen
      {"_a.example", "not a valid DNS host name"},                                 // h
      {"b\u00FCcher.example", "not a valid DNS host name"},                        // h, after f let it pass
      {std::string(64, 'a') + ".example", "not a valid DNS host name"},            // h: 64-byte label
      {"10.0.0.1", "ports and IP literals are not allowed"},                       // i
  };
  for (const auto& c : cases) {
    // The host is placed between plain quotes without escaping. That matches the message for these
    // rows because none of their hosts holds a quote, a backslash or a control character.
    const std::string expected =
        c.reason.empty() ? "ok" : fmt::format("`egress` entry \"{}\" is not valid: {}", c.host, c.reason);
    // The host reaches the parser through JSON quoting, so the empty host becomes an empty string
    // entry, not an empty list.
    EXPECT_EQ(outcome(egress_doc(c.host)), expected) << c.host;
  }
  // Of two bad hosts the one first in byte order is reported.
  EXPECT_EQ(outcome(doc(R"("b")", R"("1")", R"("egress":["localhost","Api.example"])")),
            "`egress` entry \"Api.example\" is not valid: host names are lowercase");
}

// For the hint, nullopt and "" differ: nullopt leaves the member out, which is allowed, while ""
// writes an empty hint, which the rules refuse. `request` is written only when true, so the
// ordinary rows also cover its absence.
std::string command(std::string_view name, std::string_view description = "does it",
                    std::optional<std::string_view> arg_hint = std::nullopt, bool request = false) {
  // Optional members bring their own leading comma, so leaving one out cannot leave a stray comma.
  // For example, "ask" with description "x" and request set gives
  // {"name":"ask","description":"x","request":true}.
  return fmt::format(R"({{"name":{},"description":{}{}{}}})", quoted_json(name), quoted_json(description),
                     arg_hint ? ",\"arg_hint\":" + quoted_json(*arg_hint) : "", request ? ",\"request\":true" : "");
}

// `triggers` is raw JSON, quotes and commas included, while `commands` holds finished objects that
// are joined here. An empty vector gives "commands":[], which is a present but empty list.
std::string commands_doc(std::string_view triggers, const std::vector<std::string>& commands) {
  return doc(R"("b")", R"("1")", fmt::format(R"("triggers":[{}],"commands":[{}])", triggers, fmt::join(commands, ",")));
}

// The first row breaks two rules: its only command is a request, and `requests` is not among the
// triggers. The message is the one about the `commands` trigger, so that check comes before the
// check of each command against the triggers.
TEST(AppManifestValidation, CommandRules) {
  struct Case {
    std::string document;
    std::string outcome;
  };
  // The names c0 to c25 are valid and distinct, so the count is the one rule this list can break.
  std::vector<std::string> twenty_six;
  for (int i = 0; i < 26; ++i) twenty_six.push_back(command(fmt::format("c{}", i)));
  // Dropping the last entry leaves 25, exactly the limit.
  std::vector<std::string> twenty_five(twenty_six.begin(), twenty_six.end() - 1);
  // One hundred characters that take 200 bytes in UTF-8. Their acceptance shows that the
  // description limit counts characters and not bytes; one more makes 101 and fails.
  std::string two_byte_100;
  for (int i = 0; i < 100; ++i) two_byte_100 += "\u00E9";
  const std::string name_rule =
      " is not valid: lowercase letters, digits, '-' and '_', 1 to 32 characters, starting with a letter";
  // The two texts treat outer blanks differently. A description is measured without them, so 100
  // characters with a space on either side still pass. A hint is measured with them: 58 letters
  // and two spaces make 60 and pass, three spaces make 61 and fail. A hint of blanks alone is
  // refused even though its length is in range. A newline breaks the one-line rule in both, while
  // the tab and the final carriage return in a description are accepted.
  const Case cases[] = {
      {commands_doc(R"("commands")", {command("ask", "d", std::nullopt, true)}),
       "`commands`: the `commands` trigger needs at least one command that is not a `request`"},
      {commands_doc(R"("commands")", {}),
       "`commands`: the `commands` trigger needs at least one command that is not a `request`"},
      {commands_doc(R"("commands")", twenty_six), "`commands`: at most 25 commands"},
      {commands_doc(R"("commands")", twenty_five), "ok"},
      {commands_doc(R"("commands")", {command("Deploy")}), "`commands`: name \"Deploy\"" + name_rule},
      {commands_doc(R"("commands")", {command("1st")}), "`commands`: name \"1st\"" + name_rule},
      {commands_doc(R"("commands")", {command(std::string(33, 'a'))}),
       "`commands`: name \"" + std::string(33, 'a') + "\"" + name_rule},
      {commands_doc(R"("commands")", {command("deploy_now"), command("a-1")}), "ok"},
      {commands_doc(R"("commands")", {command("deploy"), command("deploy")}), "`commands`: /deploy is declared twice"},
      {commands_doc(R"("commands")", {command("d", two_byte_100)}), "ok"},
      {commands_doc(R"("commands")", {command("d", two_byte_100 + "\u00E9")}),
       "`commands`: /d: `description` is one line of 1 to 100 characters"},
      {commands_doc(R"("commands")", {command("d", " " + two_byte_100 + " ")}), "ok"},
      {commands_doc(R"("commands")", {command("d", "one\ntwo")}),
       "`commands`: /d: `description` is one line of 1 to 100 characters"},
      {commands_doc(R"("commands")", {command("d", "one\ttwo\r")}), "ok"},
      {commands_doc(R"("commands")", {command("d", "  ")}),
       "`commands`: /d: `description` is one line of 1 to 100 characters"},
      {commands_doc(R"("commands")", {command("d", "x", "")}),
       "`commands`: /d: `arg_hint` is one line of 1 to 60 characters (leave it out for no arguments)"},
      {commands_doc(R"("commands")", {command("d", "x", "  ")}),
       "`commands`: /d: `arg_hint` is one line of 1 to 60 characters (leave it out for no arguments)"},
      {commands_doc(R"("commands")", {command("d", "x", " " + std::string(58, 'h') + " ")}), "ok"},
      {commands_doc(R"("commands")", {command("d", "x", "  " + std::string(58, 'h') + " ")}),
       "`commands`: /d: `arg_hint` is one line of 1 to 60 characters (leave it out for no arguments)"},
      {commands_doc(R"("commands")", {command("d", "x", "a\nb")}),
       "`commands`: /d: `arg_hint` is one line of 1 to 60 characters (leave it out for no arguments)"},
      {commands_doc(R"("commands")", {command("deploy"), command("ask", "x", std::nullopt, true)}),
       "`commands`: /ask needs `requests` in `triggers` (it is a `request` command)"},
      {commands_doc(R"("requests")", {command("deploy")}), "`commands`: /deploy needs `commands` in `triggers`"},
      {commands_doc(R"("requests","commands")", {command("deploy"), command("ask", "x", std::nullopt, true)}), "ok"},
      // A request trigger needs no request command.
      {commands_doc(R"("requests")", {}), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.document), c.outcome) << c.document;
}

// The trigger and the list need each other, and the first two rows leave out one side each. Both
// ends of the `every` range are allowed: 60 and 604800 pass, 59 and 604801 fail. With `every` at
// 60 the largest offset is 59. Unlike a manifest name, a schedule name may start with a hyphen.
TEST(AppManifestValidation, ScheduleRules) {
  struct Case {
    std::string rest;
    std::string outcome;
  };
  // Supplies the trigger along with the entries, so a row built with it can fail only because of
  // the entries themselves.
  const auto with = [](std::string_view schedules) {
    return fmt::format(R"("triggers":["schedule"],"schedules":[{}])", schedules);
  };
  const Case cases[] = {
      {R"("triggers":["schedule"])", "`schedules` is not valid: the `schedule` trigger needs at least one entry in `schedules`"},
      {R"("schedules":[{"name":"tick","every":60}])",
       "`schedules` is not valid: `schedules` needs the `schedule` trigger in `triggers`"},
      {with(R"({"name":"-tick","every":60})"), "ok"},
      {with(R"({"name":"Nightly","every":60})"),
       "`schedules` is not valid: name \"Nightly\": lowercase letters, digits and '-', 1 to 32 characters"},
      {with(R"({"name":"a_b","every":60})"),
       "`schedules` is not valid: name \"a_b\": lowercase letters, digits and '-', 1 to 32 characters"},
      {with(R"({"name":"","every":60})"),
       "`schedules` is not valid: name \"\": lowercase letters, digits and '-', 1 to 32 characters"},
      {with(R"({"name":"tick","every":60},{"name":"tick","every":120})"),
       "`schedules` is not valid: name \"tick\" appears twice"},
      {with(R"({"name":"tick","every":59})"), "`schedules` is not valid: \"tick\": `every` is 60 to 604800 seconds"},
      {with(R"({"name":"tick","every":604801})"), "`schedules` is not valid: \"tick\": `every` is 60 to 604800 seconds"},
      {with(R"({"name":"tick","every":604800})"), "ok"},
      {with(R"({"name":"tick","every":60,"offset":60})"), "`schedules` is not valid: \"tick\": `offset` must be less than `every`"},
      {with(R"({"name":"tick","every":60,"offset":59})"), "ok"},
  };
  // Rows hold just the members under test; the valid name and version are added here, as a fault
  // in either would be reported first.
  for (const auto& c : cases) EXPECT_EQ(outcome(doc(R"("b")", R"("1")", c.rest)), c.outcome) << c.rest;
  // Rules run in order: a command problem comes before a schedule problem.
  EXPECT_EQ(outcome(doc(R"("b")", R"("1")", R"("triggers":["schedule","commands"])")),
            "`commands`: the `commands` trigger needs at least one command that is not a `request`");
}

// Parsing stops at the first problem, but this check gathers every excess into one message,
// separated by semicolons, in the order channels, history, events, actions, hosts.
TEST(AppManifestValidation, GrantsListEveryExcessInStepOrder) {
  // The manifest is parsed and not filled in by hand, so members it leaves out get the parser's
  // defaults. It names no events, yet the rows below find `created` covered and `edited` not.
  auto manifest = parse_manifest(doc(R"("b")", R"("1")", R"("read":{"channels":["#General"],"history":7},
      "actions":["reply"],"egress":["api.example"])"));
  // A failed parse must end the test here, because the loop below dereferences the result.
  ASSERT_TRUE(manifest) << manifest.error().text();
  struct Case {
    AdminGrants grants;
    std::string_view outcome;
  };
  // A channel grant pairs an id with a name, and the name is what is compared: "general" is
  // covered by "#General", so neither the '#' nor the case matters. In the last row the covered
  // items drop out of the message. The excess channels keep the order in which they were granted,
  // whereas `post` comes before `transfer_history` and aa.example before zz.example although they
  // were granted the other way round.
  const Case cases[] = {
      {AdminGrants{}, "ok"},
      {AdminGrants{.channels = {{"c9", "general"}}, .history = 7, .events = {EventKind::created}}, "ok"},
      {AdminGrants{.history = 30}, "grants are wider than the manifest: history of 30 days exceeds `read.history` (7 days)"},
      {AdminGrants{.events = {EventKind::created, EventKind::edited}},
       "grants are wider than the manifest: event `edited` is not in `read.events`"},
      {AdminGrants{.channels = {{"c1", "ops"}, {"c2", "general"}, {"c3", "dev"}},
                   .history = 8,
                   .events = {EventKind::edited},
                   .actions = {ActionKind::transfer_history, ActionKind::post, ActionKind::reply},
                   .egress = {"zz.example", "api.example", "aa.example"}},
       "grants are wider than the manifest: channel #ops is not in `read.channels`; channel #dev is not in "
       "`read.channels`; history of 8 days exceeds `read.history` (7 days); event `edited` is not in `read.events`; "
       "action `post` is not in `actions`; action `transfer_history` is not in `actions`; host `aa.example` is not in "
       "`egress`; host `zz.example` is not in `egress`"},
  };
  for (const auto& c : cases) {
    const auto checked = check_grants_within_manifest(c.grants, *manifest);
    EXPECT_EQ(checked ? "ok" : checked.error().text(), c.outcome);
    // The error may be read only when the check has failed, so the kind is tested inside this
    // branch.
    if (!checked) {
      EXPECT_EQ(checked.error().kind, ManifestError::Kind::widening);
    }
  }
  // A star in the manifest covers a channel of whatever name. An empty channel list, as in the
  // default manifest further down, covers none and does not mean "no limit".
  Manifest any;
  any.read.channels = {"*"};
  EXPECT_TRUE(check_grants_within_manifest(AdminGrants{.channels = {{"c", "general"}}}, any));
  EXPECT_EQ(check_grants_within_manifest(AdminGrants{.channels = {{"c", "general"}}}, Manifest{}).error().text(),
            "grants are wider than the manifest: channel #general is not in `read.channels`");
}

// Printable text such as é stays as it is, while quotes and backslashes get a backslash, so the
// end of the quoted text remains unambiguous.
TEST(AppManifestValidation, WrittenQuotedEscapesWhatCannotBeShown) {
  EXPECT_EQ(written_quoted("plain é"), "\"plain é\"");
  EXPECT_EQ(written_quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // The length is given because a string built from the bare literal would end at the NUL, and the
  // \0 escape would go untested.
  EXPECT_EQ(written_quoted(std::string("\t\r\n\0", 4)), "\"\\t\\r\\n\\0\"");
  EXPECT_EQ(written_quoted("\x01\x7f\u0085\u200B"), "\"\\u{1}\\u{7f}\\u{85}\\u{200b}\"");
}

}  // namespace
}  // namespace venlox::app_manifest
