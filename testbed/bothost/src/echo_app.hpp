#pragma once
// The small App the stand-in host runs as a member of a group: a message "/echo <text>" in a
// channel the App was granted is answered in that channel with <text>. Pure.
#include <optional>
#include <string>
#include <string_view>

namespace venlox::bothost {

// The answer to a message's text; none when it is no "/echo" command or has nothing to say
// back. The command word must stand alone ("/echoes" is not it); blanks around the text go.
std::optional<std::string> echo_answer(std::string_view content);

}  // namespace venlox::bothost
