#include "venlox/commands/dialog_options.hpp"

#include <fmt/core.h>

#include <set>

#include "venlox/text/utf8.hpp"

namespace venlox::commands {

namespace {

using api::JsonKind;
using api::JsonValue;
using Fail = std::unexpected<std::string>;

std::string kind_name(JsonKind kind) {
  switch (kind) {
    case JsonKind::null: return "null";
    case JsonKind::boolean: return "a boolean";
    case JsonKind::string: return "a string";
    case JsonKind::array: return "a sequence";
    case JsonKind::object: return "a map";
    default: return "a number";
  }
}

std::string wrong_type(const JsonValue& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", kind_name(v.kind()), expected);
}

// Each known key at most once; unknown keys are passed over.
std::expected<void, std::string> check_object(const JsonValue& v, std::string_view what) {
  if (v.kind() != JsonKind::object) return Fail(wrong_type(v, what));
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (!seen.insert(v.key(i)).second) return Fail(fmt::format("duplicate field `{}`", v.key(i)));
  }
  return {};
}

std::expected<std::optional<std::string>, std::string> optional_text(const JsonValue& v) {
  if (v.is_null()) return std::nullopt;
  if (v.kind() != JsonKind::string) return Fail(wrong_type(v, "a string"));
  return std::string(v.as_string());
}

std::expected<bool, std::string> flag(const JsonValue& v) {
  if (v.kind() != JsonKind::boolean) return Fail(wrong_type(v, "a boolean"));
  return v.as_bool();
}

std::expected<DialogFilter, std::string> read_filter(const JsonValue& v) {
  if (auto ok = check_object(v, "struct DialogFilter"); !ok) return Fail(ok.error());
  DialogFilter filter;
  bool has_name = false, has_extensions = false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const JsonValue item = v.entry(i);
    if (v.key(i) == "name") {
      if (item.kind() != JsonKind::string) return Fail(wrong_type(item, "a string"));
      filter.name = item.as_string();
      has_name = true;
    } else if (v.key(i) == "extensions") {
      if (item.kind() != JsonKind::array) return Fail(wrong_type(item, "a sequence"));
      for (std::size_t j = 0; j < item.size(); ++j) {
        const JsonValue ext = item.item(j);
        if (ext.kind() != JsonKind::string) return Fail(wrong_type(ext, "a string"));
        filter.extensions.emplace_back(ext.as_string());
      }
      has_extensions = true;
    }
  }
  if (!has_name) return Fail("missing field `name`");
  if (!has_extensions) return Fail("missing field `extensions`");
  return filter;
}

std::expected<std::vector<DialogFilter>, std::string> read_filters(const JsonValue& v) {
  if (v.kind() != JsonKind::array) return Fail(wrong_type(v, "a sequence"));
  std::vector<DialogFilter> filters;
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto filter = read_filter(v.item(i));
    if (!filter) return Fail(filter.error());
    filters.push_back(std::move(*filter));
  }
  return filters;
}

// The keys both records share; `on_other` handles the rest.
template <class OnOther>
std::expected<FileDialogRequest, std::string> read_common(const JsonValue& v, std::string_view what,
                                                          std::optional<std::string>& default_path, OnOther on_other) {
  if (auto ok = check_object(v, what); !ok) return Fail(ok.error());
  FileDialogRequest request;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::string_view key = v.key(i);
    const JsonValue item = v.entry(i);
    if (key == "title") {
      auto t = optional_text(item);
      if (!t) return Fail(t.error());
      request.title = *t;
    } else if (key == "defaultPath") {
      auto t = optional_text(item);
      if (!t) return Fail(t.error());
      default_path = *t;
    } else if (key == "filters") {
      auto f = read_filters(item);
      if (!f) return Fail(f.error());
      request.filters = std::move(*f);
    } else if (auto ok = on_other(request, key, item); !ok) {
      return Fail(ok.error());
    }
  }
  return request;
}

// Characters that change how the rest of a name is shown or read rather than being part of
// it: controls (terminal escapes among them), line and paragraph separators, and every
// character the system draws as nothing (soft hyphen, fillers, joiners, bidirectional marks,
// embeddings, overrides and isolates, variation selectors, tags).
bool hidden_in_a_name(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kHidden[] = {
      {0x0000, 0x001f},   {0x007f, 0x009f},   {0x00ad, 0x00ad},   {0x034f, 0x034f},   {0x061c, 0x061c},
      {0x115f, 0x1160},   {0x17b4, 0x17b5},   {0x180b, 0x180f},   {0x200b, 0x200f},   {0x2028, 0x202e},
      {0x2060, 0x206f},   {0x3164, 0x3164},   {0xfe00, 0xfe0f},   {0xfeff, 0xfeff},   {0xffa0, 0xffa0},
      {0xfff0, 0xfff8},   {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0000, 0xe0fff},
  };
  for (const auto& range : kHidden) {
    if (c >= range.first && c <= range.last) return true;
  }
  return false;
}

// The space characters other than U+0020 (no-break, en, em, thin, ideographic...): each
// stands for a plain space, so a run of them cannot open a wide gap.
bool wide_space(char32_t c) {
  return c == 0x00a0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x202f || c == 0x205f || c == 0x3000;
}

// One space for every run of spaces, and none just before the extension's dot: padding there
// would push the real extension out of sight ("photo.jpg      .desktop").
void collapse_spaces(std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  if (const auto dot = out.rfind('.'); dot != std::string::npos) {
    std::size_t start = dot;
    while (start > 0 && out[start - 1] == ' ') --start;
    out.erase(start, dot - start);
  }
  name = std::move(out);
}

std::string_view last_component(std::string_view name) {
  if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return name;
}

void trim_dots_and_spaces(std::string& name) {
  const auto first = name.find_first_not_of(". ");
  name = first == std::string::npos ? std::string() : name.substr(first);
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
}

// The first `limit` bytes of well-formed UTF-8 text, never cutting a character.
std::string_view utf8_prefix(std::string_view name, std::size_t limit) {
  std::size_t end = 0;
  while (end < name.size()) {
    const std::size_t length = std::max<std::size_t>(text::utf8_sequence_length(name, end), 1);
    if (end + length > limit) break;
    end += length;
  }
  return name.substr(0, end);
}

// A long name keeps its extension (when it has a short one) and loses the end of its stem.
std::string bounded_name(std::string name) {
  if (name.size() <= kMaxProposedNameBytes) return name;
  constexpr std::size_t kLongestKeptExtension = 16;
  const auto dot = name.rfind('.');
  const std::string extension =
      dot != std::string::npos && dot > 0 && name.size() - dot <= kLongestKeptExtension ? name.substr(dot) : "";
  std::string stem(utf8_prefix(std::string_view(name).substr(0, name.size() - extension.size()),
                               kMaxProposedNameBytes - extension.size()));
  while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.pop_back();
  return stem + extension;
}

}  // namespace

std::string safe_file_name(std::string_view suggested, std::string_view fallback) {
  // Bytes that are no UTF-8 become U+FFFD first, so every step below is one character.
  const std::string last = text::utf8_lossy(last_component(suggested));
  std::string name;
  for (std::size_t i = 0; i < last.size();) {
    std::size_t length = 0;
    const char32_t c = text::decode_utf8_at(last, i, length);
    if (wide_space(c)) {
      name += ' ';
    } else if (!hidden_in_a_name(c)) {
      name.append(last, i, length);
    }
    i += length;
  }
  collapse_spaces(name);
  trim_dots_and_spaces(name);
  name = bounded_name(std::move(name));
  return name.empty() ? std::string(fallback) : name;
}

std::expected<FileDialogRequest, std::string> read_save_dialog_options(const JsonValue& value) {
  std::optional<std::string> default_path;
  auto request = read_common(value, "struct SaveDialogOptions", default_path,
                             [](FileDialogRequest&, std::string_view, const JsonValue&) -> std::expected<void, std::string> {
                               return {};
                             });
  if (!request) return request;
  request->kind = FileDialogRequest::Kind::Save;
  // The folder part of the page's path is dropped: the shell opens the dialog where the
  // user keeps downloads.
  if (default_path) {
    std::string name = safe_file_name(*default_path, "");
    if (!name.empty()) request->proposed_name = std::move(name);
  }
  return request;
}

std::expected<FileDialogRequest, std::string> read_open_dialog_options(const JsonValue& value) {
  std::optional<std::string> default_path;
  bool directory = false;
  auto request = read_common(value, "struct OpenDialogOptions", default_path,
                             [&](FileDialogRequest& r, std::string_view key, const JsonValue& item) -> std::expected<void, std::string> {
                               if (key != "multiple" && key != "directory") return {};
                               auto b = flag(item);
                               if (!b) return Fail(b.error());
                               (key == "multiple" ? r.multiple : directory) = *b;
                               return {};
                             });
  if (!request) return request;
  request->kind = directory ? FileDialogRequest::Kind::OpenFolders : FileDialogRequest::Kind::OpenFiles;
  if (default_path) request->start_folder = std::filesystem::path(*default_path);
  return request;
}

std::string check_save_dialog_options(const JsonValue& value) {
  auto r = read_save_dialog_options(value);
  return r ? std::string() : r.error();
}

std::string check_open_dialog_options(const JsonValue& value) {
  auto r = read_open_dialog_options(value);
  return r ? std::string() : r.error();
}

}  // namespace venlox::commands
