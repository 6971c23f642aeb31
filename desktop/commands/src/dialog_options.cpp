#include "venlox/commands/dialog_options.hpp"

#include <fmt/core.h>

#include <set>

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

}  // namespace

std::expected<FileDialogRequest, std::string> read_save_dialog_options(const JsonValue& value) {
  std::optional<std::string> default_path;
  auto request = read_common(value, "struct SaveDialogOptions", default_path,
                             [](FileDialogRequest&, std::string_view, const JsonValue&) -> std::expected<void, std::string> {
                               return {};
                             });
  if (!request) return request;
  request->kind = FileDialogRequest::Kind::Save;
  if (default_path) {
    const std::filesystem::path proposed(*default_path);
    const std::string name = proposed.filename().string();
    if (!name.empty() && name != ".." && name != ".") request->proposed_name = name;
    if (!proposed.parent_path().empty()) request->start_folder = proposed.parent_path();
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
