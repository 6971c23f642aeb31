#include "venlox/capture/records.hpp"

#include "debug_text.hpp"
#include "strict_json.hpp"
#include "venlox/text/quoting.hpp"

#include <fmt/format.h>

#include <array>
#include <functional>

namespace venlox::capture {

// ---- writing -------------------------------------------------------------------------

namespace {

void write_key(std::string& out, std::string_view key) {
  text::append_json_string(out, key);
  out += ':';
}

void write_u32(std::string& out, std::string_view key, std::uint32_t value) {
  write_key(out, key);
  out += std::to_string(value);
}

void write_text(std::string& out, std::string_view key, std::string_view value) {
  write_key(out, key);
  text::append_json_string(out, value);
}

template <class T, class WriteOne>
void write_array(std::string& out, std::string_view key, const std::vector<T>& items, WriteOne write_one) {
  write_key(out, key);
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    write_one(out, items[i]);
  }
  out += ']';
}

void write_display(std::string& out, const DisplaySource& d) {
  out += '{';
  write_u32(out, "id", d.id);
  out += ',';
  write_u32(out, "width", d.width);
  out += ',';
  write_u32(out, "height", d.height);
  out += ',';
  write_text(out, "name", d.name);
  if (d.thumbnail_data_url) {
    out += ',';
    write_text(out, "thumbnail_data_url", *d.thumbnail_data_url);
  }
  out += '}';
}

void write_window(std::string& out, const WindowSource& w) {
  out += '{';
  write_u32(out, "id", w.id);
  out += ',';
  write_u32(out, "width", w.width);
  out += ',';
  write_u32(out, "height", w.height);
  out += ',';
  write_text(out, "title", w.title);
  out += ',';
  write_text(out, "app_name", w.app_name);
  out += ',';
  write_text(out, "bundle_id", w.bundle_id);
  if (w.thumbnail_data_url) {
    out += ',';
    write_text(out, "thumbnail_data_url", *w.thumbnail_data_url);
  }
  out += '}';
}

void write_camera(std::string& out, const CameraSource& c) {
  out += '{';
  write_text(out, "id", c.id);
  out += ',';
  write_text(out, "name", c.name);
  out += '}';
}

// The JSON encoders start with room for a small record.
std::string json_buffer() {
  std::string out;
  out.reserve(128);
  return out;
}

}  // namespace

std::string to_json(const Selection& s) {
  std::string out = json_buffer();
  out += '{';
  write_text(out, "kind", s.kind == Selection::Kind::Display ? "display" : "window");
  out += ',';
  write_u32(out, "id", s.id);
  out += ',';
  write_key(out, "with_audio");
  out += s.with_audio ? "true" : "false";
  out += ',';
  write_u32(out, "max_fps", s.limits.max_fps);
  out += ',';
  write_u32(out, "max_height", s.limits.max_height);
  out += '}';
  return out;
}

std::string to_json(const SourceList& list) {
  std::string out = json_buffer();
  out += '{';
  write_array(out, "displays", list.displays, write_display);
  out += ',';
  write_array(out, "windows", list.windows, write_window);
  out += '}';
  return out;
}

std::string to_json(const CameraList& list) {
  std::string out = json_buffer();
  out += '{';
  write_array(out, "cameras", list.cameras, write_camera);
  out += '}';
  return out;
}

std::string to_json(const CameraSelection& selection) {
  std::string out = json_buffer();
  out += '{';
  write_text(out, "id", selection.id);
  out += '}';
  return out;
}

// ---- reading -------------------------------------------------------------------------

namespace {

using json::Value;
using Fault = std::unexpected<std::string>;

// One listed key of a record: its name, whether it must be there, and how its value is
// stored (the reader returns the fault of a wrong type).
struct FieldReader {
  std::string_view name;
  bool required;
  std::function<std::expected<void, std::string>(const Value&)> read;
};

Fault not_a_record(const Value& value, std::string_view expected) {
  return Fault(json::at(fmt::format("found {}, expected {}", json::describe(value), expected), value.start));
}

// Reads the listed keys of an object in the order written: a listed key given twice is
// refused at its second place; then the first missing required key (in declaration order).
std::expected<void, std::string> read_fields(const Value& object, std::span<const FieldReader> fields,
                                             std::string_view skip_key = {}) {
  std::vector<bool> seen(fields.size(), false);
  for (const auto& member : object.members) {
    if (!skip_key.empty() && member.key == skip_key) continue;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (member.key != fields[i].name) continue;
      if (seen[i]) return Fault(json::at(fmt::format("duplicate field `{}`", member.key), member.key_at));
      seen[i] = true;
      if (auto ok = fields[i].read(member.value.front()); !ok) return Fault(ok.error());
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !seen[i])
      return Fault(json::at(fmt::format("missing field `{}`", fields[i].name), object.end));
  return {};
}

FieldReader u32_field(std::string_view name, std::uint32_t& out, bool required = true) {
  return {name, required, [name, &out](const Value& v) -> std::expected<void, std::string> {
            auto n = json::as_u32(v, name);
            if (!n) return Fault(n.error());
            out = *n;
            return {};
          }};
}

FieldReader text_field(std::string_view name, std::string& out) {
  return {name, true, [name, &out](const Value& v) -> std::expected<void, std::string> {
            auto s = json::as_string(v, name);
            if (!s) return Fault(s.error());
            out = std::move(*s);
            return {};
          }};
}

FieldReader thumbnail_field(std::optional<std::string>& out) {
  return {"thumbnail_data_url", false, [&out](const Value& v) -> std::expected<void, std::string> {
            if (v.kind == Value::Kind::Null) {
              out.reset();
              return {};
            }
            auto s = json::as_string(v, "thumbnail_data_url");
            if (!s) return Fault(s.error());
            out = std::move(*s);
            return {};
          }};
}

template <class T, class ReadOne>
FieldReader array_field(std::string_view name, std::vector<T>& out, ReadOne read_one) {
  return {name, true, [name, &out, read_one](const Value& v) -> std::expected<void, std::string> {
            if (v.kind != Value::Kind::Array)
              return Fault(json::at(fmt::format("field `{}`: found {}, expected an array", name, json::describe(v)),
                                    v.start));
            out.clear();
            for (const auto& item : v.items) {
              auto one = read_one(item);
              if (!one) return Fault(one.error());
              out.push_back(std::move(*one));
            }
            return {};
          }};
}

std::expected<DisplaySource, std::string> display_from(const Value& v) {
  if (v.kind != Value::Kind::Object) return not_a_record(v, "struct DisplaySource");
  DisplaySource d;
  const std::array fields{u32_field("id", d.id), u32_field("width", d.width), u32_field("height", d.height),
                          text_field("name", d.name), thumbnail_field(d.thumbnail_data_url)};
  if (auto ok = read_fields(v, fields); !ok) return Fault(ok.error());
  return d;
}

std::expected<WindowSource, std::string> window_from(const Value& v) {
  if (v.kind != Value::Kind::Object) return not_a_record(v, "struct WindowSource");
  WindowSource w;
  const std::array fields{u32_field("id", w.id),          u32_field("width", w.width),
                          u32_field("height", w.height),  text_field("title", w.title),
                          text_field("app_name", w.app_name), text_field("bundle_id", w.bundle_id),
                          thumbnail_field(w.thumbnail_data_url)};
  if (auto ok = read_fields(v, fields); !ok) return Fault(ok.error());
  return w;
}

std::expected<CameraSource, std::string> camera_from(const Value& v) {
  if (v.kind != Value::Kind::Object) return not_a_record(v, "struct CameraSource");
  CameraSource c;
  const std::array fields{text_field("id", c.id), text_field("name", c.name)};
  if (auto ok = read_fields(v, fields); !ok) return Fault(ok.error());
  return c;
}

}  // namespace

std::expected<Selection, std::string> read_selection(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return Fault(doc.error());
  if (doc->kind != Value::Kind::Object) return not_a_record(*doc, "internally tagged enum Selection");
  const json::Member* kind = nullptr;
  for (const auto& member : doc->members) {
    if (member.key != "kind") continue;
    if (kind) return Fault(json::at("duplicate field `kind`", member.key_at));
    kind = &member;
  }
  if (!kind) return Fault(json::at("missing field `kind`", doc->end));
  Selection s;
  const Value& tag = kind->value.front();
  if (tag.kind == Value::Kind::String && tag.text == "display") {
    s.kind = Selection::Kind::Display;
  } else if (tag.kind == Value::Kind::String && tag.text == "window") {
    s.kind = Selection::Kind::Window;
  } else if (tag.kind == Value::Kind::String) {
    return Fault(json::at(fmt::format("unknown variant `{}`, expected `display` or `window`", tag.text), tag.start));
  } else {
    return Fault(json::at(fmt::format("field `kind`: found {}, expected a variant name", json::describe(tag)),
                          tag.start));
  }
  const std::array fields{
      u32_field("id", s.id),
      FieldReader{"with_audio", false,
                  [&s](const Value& v) -> std::expected<void, std::string> {
                    auto b = json::as_bool(v, "with_audio");
                    if (!b) return Fault(b.error());
                    s.with_audio = *b;
                    return {};
                  }},
      u32_field("max_fps", s.limits.max_fps, false), u32_field("max_height", s.limits.max_height, false)};
  if (auto ok = read_fields(*doc, fields, "kind"); !ok) return Fault(ok.error());
  return s;
}

std::expected<SourceList, std::string> read_source_list(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return Fault(doc.error());
  if (doc->kind != Value::Kind::Object) return not_a_record(*doc, "struct SourceList");
  SourceList list;
  const std::array fields{array_field("displays", list.displays, display_from),
                          array_field("windows", list.windows, window_from)};
  if (auto ok = read_fields(*doc, fields); !ok) return Fault(ok.error());
  return list;
}

std::expected<CameraList, std::string> read_camera_list(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return Fault(doc.error());
  if (doc->kind != Value::Kind::Object) return not_a_record(*doc, "struct CameraList");
  CameraList list;
  const std::array fields{array_field("cameras", list.cameras, camera_from)};
  if (auto ok = read_fields(*doc, fields); !ok) return Fault(ok.error());
  return list;
}

std::expected<CameraSelection, std::string> read_camera_selection(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return Fault(doc.error());
  if (doc->kind != Value::Kind::Object) return not_a_record(*doc, "struct CameraSelection");
  CameraSelection selection;
  const std::array fields{text_field("id", selection.id)};
  if (auto ok = read_fields(*doc, fields); !ok) return Fault(ok.error());
  return selection;
}

// ---- text form -----------------------------------------------------------------------

namespace {

std::string limits_text(const CaptureLimits& l) {
  return fmt::format("CaptureLimits {{ max_fps: {}, max_height: {} }}", l.max_fps, l.max_height);
}

std::string display_text(const DisplaySource& d) {
  return fmt::format("DisplaySource {{ id: {}, width: {}, height: {}, name: {}, thumbnail_data_url: {} }}", d.id,
                     d.width, d.height, debug::quoted(d.name), debug::optional_text(d.thumbnail_data_url));
}

std::string window_text(const WindowSource& w) {
  return fmt::format(
      "WindowSource {{ id: {}, width: {}, height: {}, title: {}, app_name: {}, bundle_id: {}, thumbnail_data_url: {} }}",
      w.id, w.width, w.height, debug::quoted(w.title), debug::quoted(w.app_name), debug::quoted(w.bundle_id),
      debug::optional_text(w.thumbnail_data_url));
}

std::string camera_text(const CameraSource& c) {
  return fmt::format("CameraSource {{ id: {}, name: {} }}", debug::quoted(c.id), debug::quoted(c.name));
}

}  // namespace

std::string debug_text(const Selection& s) {
  return fmt::format("{} {{ id: {}, with_audio: {}, limits: {} }}",
                     s.kind == Selection::Kind::Display ? "Display" : "Window", s.id, s.with_audio,
                     limits_text(s.limits));
}

std::string debug_text(const SourceList& list) {
  return fmt::format("SourceList {{ displays: {}, windows: {} }}", debug::list(list.displays, display_text),
                     debug::list(list.windows, window_text));
}

std::string debug_text(const CameraList& list) {
  return fmt::format("CameraList {{ cameras: {} }}", debug::list(list.cameras, camera_text));
}

std::string debug_text(const CameraSelection& selection) {
  return fmt::format("CameraSelection {{ id: {} }}", debug::quoted(selection.id));
}

}  // namespace venlox::capture
