#include "venlox/commands/install_checks.hpp"

#include <vector>

#include "venlox/commands/shell_commands.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/files.hpp"
#include "venlox/core/paths.hpp"

namespace venlox::commands {

namespace {

// Decodes the code point that starts at `i` of valid UTF-8 text and its length.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  if (c < 0xE0) return {static_cast<char32_t>(((c & 0x1F) << 6) | (b(i + 1) & 0x3F)), 2};
  if (c < 0xF0) return {static_cast<char32_t>(((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F)), 3};
  return {static_cast<char32_t>(((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                                (b(i + 3) & 0x3F)),
          4};
}

// The start of the last code point that ends at `end`.
std::size_t last_code_point_start(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

std::string_view trim_white(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto [c, n] = code_point_at(s, begin);
    if (!core::is_unicode_whitespace(c)) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const std::size_t start = last_code_point_start(s, end);
    if (!core::is_unicode_whitespace(code_point_at(s, start).first)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string_view unquote(std::string_view s) {
  s = trim_white(s);
  const auto quote = [](char c) { return c == '"' || c == '\''; };
  while (!s.empty() && quote(s.front())) s.remove_prefix(1);
  while (!s.empty() && quote(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split_white(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0, word = std::string_view::npos;
  while (i < s.size()) {
    const auto [c, n] = code_point_at(s, i);
    if (core::is_unicode_whitespace(c)) {
      if (word != std::string_view::npos) words.push_back(s.substr(word, i - word));
      word = std::string_view::npos;
    } else if (word == std::string_view::npos) {
      word = i;
    }
    i += n;
  }
  if (word != std::string_view::npos) words.push_back(s.substr(word));
  return words;
}

}  // namespace

bool os_release_names_arch(std::string_view text) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_white(line);
    if (line.starts_with("ID=")) {
      if (unquote(line.substr(3)) == "arch") return true;
    } else if (line.starts_with("ID_LIKE=")) {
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
Reply detect_managed_install(CommandContext& context) {
  if (context.shell().host().package_format() != PackageFormat::Deb) return ordered_json(nullptr);
  const auto text = core::read_file_text("/etc/os-release");
  if (!text || !core::is_valid_utf8(*text)) return ordered_json(nullptr);
  return os_release_names_arch(*text) ? aur_managed_install() : ordered_json(nullptr);
}

Reply detect_read_only_location(CommandContext&) { return ordered_json(nullptr); }

}  // namespace shell

}  // namespace venlox::commands
