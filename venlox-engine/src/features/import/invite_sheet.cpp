/*
 * Writes the people of an import plan as CSV text, one row for each person who is not a bot, under
 * a header that names the source. Each field goes through invite_sheet_field, which handles
 * quoting.
 */
#include "venlox/engine/import/invite_sheet.hpp"

#include <fmt/format.h>

#include "venlox/api/import_source.hpp"

namespace venlox::engine::import {

namespace {

std::string_view source_word(venlox::import::SourceKind source) { return venlox::api::import_source_key(source);
}

// Items are parted by a semicolon, so the list itself adds no comma that would force quotes.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += "; ";
    out += items[i];
  }
  return out;
}

}  // namespace

std::string invite_sheet_field(std::string_view field) {
  std::string text;
  // Spreadsheets can read such a first character as a formula, so "=1+1" is written as "'=1+1".
  if (!field.empty() && std::string_view("=+-@\t\r").find(field.front()) != std::string_view::npos) text = "'";
  text += field;
  if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    // A quote inside a quoted field is doubled: a"b becomes "a""b".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string invite_sheet(const venlox::import::ImportPlan& plan) {
  std::string out = fmt::format("username,display_name,email,venlox_role,{}_roles,channels,messages\n",
                                source_word(plan.source));
  for (const auto& person : plan.people) {
    if (person.is_bot) continue;
    // The order must match the header's seven columns.
    const std::string fields[] = {person.username,      person.display_name,
                                  person.email.value_or(""), person.admin ? "admin" : "member",
                                  joined(person.roles), joined(person.channels),
                                  std::to_string(person.messages)};
    for (std::size_t i = 0; i < std::size(fields); ++i) {
      if (i > 0) out += ',';
      out += invite_sheet_field(fields[i]);
    }
    out += '\n';
  }
  return out;
}

}  // namespace venlox::engine::import
