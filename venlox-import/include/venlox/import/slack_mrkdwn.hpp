#pragma once
// Slack's mrkdwn turned into this program's markdown, one line at a time: single "*" and "~"
// doubled where they pair, "<...>" tokens rendered as mentions and links, the three HTML
// entities Slack writes decoded. Pure functions that never fail.
#include <map>
#include <string>
#include <string_view>

namespace venlox::import {

struct SlackNameMaps {
  std::map<std::string, std::string> user_names;     // user id -> person name
  std::map<std::string, std::string> channel_names;  // channel id -> channel name
};

// "&lt;", then "&gt;", then "&amp;", each in a pass of its own ("&amp;lt;" gives "&lt;").
std::string decode_slack_entities(std::string_view text);

// One line outside a fenced code block; from the first "```" on the line is only decoded.
std::string slack_mrkdwn_to_markdown(std::string_view text, const SlackNameMaps& names);

}  // namespace venlox::import
