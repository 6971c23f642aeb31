// Slack's mrkdwn into markdown: pairing of "*" and "~", inline code and fences, every kind of
// "<...>" token, and the three entities.
#include <gtest/gtest.h>

#include <string>

#include "venlox/import/slack_mrkdwn.hpp"

namespace venlox::import {
namespace {

// Runs Slack texts through the converter with a small map of names and compares the markdown, then
// checks the entity decoder by itself. The rows are independent of each other, and a failing row
// prints its input.
TEST(SlackMrkdwn, ConvertsEachForm) {
  // U2, U3, U7, C8 and C9 are missing here, so their tokens must fall back to the label or else
  // the id.
  const SlackNameMaps names{{{"U1", "alice"}, {"U4", "dave"}}, {{"C1", "general"}}};
  const std::string fence = "```";
  const std::string site = "https://example.com/a?b=1&c=2";
  struct Case {
    std::string in;
    std::string out;
  };
  // A mark next to a letter does not open or close: "a*b*c" stays, and "*x*y*" pairs its outer
  // stars. For U4 the known name beats the label. An unclosed fence still shields its stars, while
  // its entities are decoded.
  const Case cases[] = {
      {"*bold* and ~gone~ and _it_", "**bold** and ~~gone~~ and _it_"},
      {"a*b*c", "a*b*c"},
      {"*a *", "*a *"},
      {"**", "**"},
      {"*x*y*", "**x*y**"},
      {"(*x*)", "(**x**)"},
      {"*x*_", "**x**_"},
      {"~~x~~", "~~~x~~~"},
      {"é*x*", "é*x*"},
      {"`*code*` *bold*", "`*code*` **bold**"},
      {"`open *x*", "`open *x*"},
      {"<@U1> <@U2|bob> <@U3> <@U4|@carol>", "@alice @bob @U3 @dave"},
      {"<@U1|>", "@alice"},
      {"<@U7|@@eve>", "@eve"},
      {"<#C1> <#C9|gen> <#C8>", "#general #gen #C8"},
      {"<!here>", "@here"},
      {"<!subteam^S1|@devs>", "@devs"},
      {"<!subteam^S1>", "@subteam"},
      {"<!here|>", "@"},
      {"<!date^123^{date}|Feb 18>", "@Feb 18"},
      {"<" + site + "|the site>", "the site (" + site + ")"},
      {"<" + site + ">", site},
      {"<" + site + "|" + site + ">", site},
      {"<https://x/?a=1&amp;b=2>", "https://x/?a=1&b=2"},
      {"<mailto:ann@example.com|ann@example.com>", "ann@example.com"},
      {"<mailto:ann@example.com|Mail>", "Mail (ann@example.com)"},
      {"<mailto:ann@example.com>", "ann@example.com"},
      {"x <> y", "x  y"},
      {"x <|label> y", "x label () y"},
      {"a <b", "a <b"},
      {"<*x*>", "*x*"},
      {"a &lt;b&gt; &amp;lt;", "a <b> &lt;"},
      {"&quot;", "&quot;"},
      {"before " + fence + "*x*" + fence + " after", "before " + fence + "*x*" + fence + " after"},
      {"*a* " + fence + "*b* &lt;", "**a** " + fence + "*b* <"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(slack_mrkdwn_to_markdown(c.in, names), c.out) << c.in;
}

TEST(SlackMrkdwn, DecodesEntitiesInThreePasses) {
  // "&amp;" must be decoded last: done first, it would turn "&amp;lt;" into "&lt;" and then into
  // "<".
  EXPECT_EQ(decode_slack_entities("&amp;lt; &lt;&gt; &amp;amp; plain"), "&lt; <> &amp; plain");
  EXPECT_EQ(decode_slack_entities("no entity *here*"), "no entity *here*");
}

}  // namespace
}  // namespace venlox::import
