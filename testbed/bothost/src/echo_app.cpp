/*
 * Recognises the echo command by trimming the text, matching the command word and trimming what
 * follows; blanks inside the answer stay.
 */
#include "echo_app.hpp"

namespace venlox::bothost {

namespace {

constexpr std::string_view kCommand = "/echo";
constexpr std::string_view kBlank = " \t\r\n";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

}  // namespace

std::optional<std::string> echo_answer(std::string_view content) {
  const std::string_view line = trim(content);
  if (!line.starts_with(kCommand)) return std::nullopt;
  const std::string_view rest = line.substr(kCommand.size());
  // "/echoes" leaves "es", whose first character is no blank, so it is refused; "/echo  hi " goes
  // on and gives "hi".
  if (!rest.empty() && kBlank.find(rest.front()) == std::string_view::npos) return std::nullopt;
  const std::string_view said = trim(rest);
  if (said.empty()) return std::nullopt;
  return std::string(said);
}

}  // namespace venlox::bothost
