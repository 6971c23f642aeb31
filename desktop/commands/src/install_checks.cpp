/*
 * Tells the interface whether another package manager looks after this installation, and with
 * which command to update it. The answer comes from the build's package format and the ID and
 * ID_LIKE lines of /etc/os-release, and null stands for "not managed".
 */
#include "venlox/commands/install_checks.hpp"

#include <vector>

#include "venlox/api/json.hpp"
#include "venlox/commands/shell_commands.hpp"
#include "venlox/core/files.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::commands {

namespace {

// Trims outer white space, then strips quotes of either kind from each end without pairing them,
// so "'arch' gives arch.
std::string_view unquote(std::string_view s) {
  s = text::trim_unicode_white_space(s);
  const auto quote = [](char c) { return c == '"' || c == '\''; };
  while (!s.empty() && quote(s.front())) s.remove_prefix(1);
  while (!s.empty() && quote(s.back())) s.remove_suffix(1);
  return s;
}

// The words are views into s and must not outlive its text. word holds the start of the current
// word, or npos between words.
std::vector<std::string_view> split_white(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0, word = std::string_view::npos;
  while (i < s.size()) {
    std::size_t n = 1;
    // n receives the byte length of the decoded character, so i moves on by whole characters.
    const char32_t c = text::decode_utf8_at(s, i, n);
    if (text::is_unicode_white_space(c)) {
      if (word != std::string_view::npos) words.push_back(s.substr(word, i - word));
      word = std::string_view::npos;
    } else if (word == std::string_view::npos) {
      word = i;
    }
    i += n;
  }
  // A word that runs to the end has no white space after it to close it in the loop.
  if (word != std::string_view::npos) words.push_back(s.substr(word));
  return words;
}

}  // namespace

bool os_release_names_arch(std::string_view text) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    // Without a newline nl is npos, and substr takes all that is left.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim_unicode_white_space(line);
    if (line.starts_with("ID=")) {
      if (unquote(line.substr(3)) == "arch") return true;
    } else if (line.starts_with("ID_LIKE=")) {
      // Words are compared whole: ID_LIKE="arch linux" matches, ID_LIKE="archlinux" does not.
      for (std::string_view word : split_white(unquote(line.substr(8)))) {
        if (word == "arch") return true;
      }
    }
  }
  return false;
}

api::ordered_json aur_managed_install() {
  api::ordered_json out = api::ordered_json::object();
  out["kind"] = "aur";
  out["display_name"] = "the AUR (Arch User Repository)";
  out["update_command"] = "yay -S venlox";
  return out;
}

namespace shell {

// Only a Debian-package build on an Arch-derived system counts as managed (the AUR
// repackages the .deb); any problem answers "not managed".
Reply detect_managed_install(args::detect_managed_install context) {
  // Tested first, so other builds answer without reading the file.
  if (context.shell().host().package_format() != PackageFormat::Deb) return ordered_json(nullptr);
  const auto text = core::read_file_text("/etc/os-release");
  if (!text || !text::is_valid_utf8(*text)) return ordered_json(nullptr);
  return os_release_names_arch(*text) ? aur_managed_install() : ordered_json(nullptr);
}

Reply detect_read_only_location(args::detect_read_only_location) { return ordered_json(nullptr); }

}  // namespace shell

}  // namespace venlox::commands
