// Writes the interface's TypeScript view of three contracts from their one C++ list each:
// the commands with their parameters (command_list.inc), the user-facing error codes
// (core_error_codes.inc) and the import's sources (import_sources.inc). A file is rewritten only when its text changes, so the web
// build does not rerun for nothing.
//   venlox_ui_contracts_gen <commands.ts> <coreErrors.ts> <importSources.ts>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "venlox/api/import_source.hpp"
#include "venlox/import/import_sources.hpp"

namespace {

enum class Kind { Text, SecretText, Bool, Integer, U16, U32, U64, Number, TextList, ByteList, EventChannel, Record, RecordList };

std::string_view ts_type(Kind kind) {
  switch (kind) {
    case Kind::Text:
    case Kind::SecretText: return "string";
    case Kind::Bool: return "boolean";
    case Kind::Integer:
    case Kind::U16:
    case Kind::U32:
    case Kind::U64:
    case Kind::Number: return "number";
    case Kind::TextList: return "readonly string[]";
    case Kind::ByteList: return "readonly number[]";
    case Kind::EventChannel: return "Channel<never>";
    case Kind::Record: return "object";
    case Kind::RecordList: return "readonly unknown[]";
  }
  return "unknown";
}

// ---- the import's sources ----------------------------------------------------------------

struct SourceLine {
  std::string_view key, title, pick_ways, extensions;
  venlox::import::ImportSourceTraits traits;
};

constexpr SourceLine kSourceLines[] = {
#define VENLOX_IMPORT_SOURCE(id, key, title, id_shape, unknown_author_id, format, format_byte, group_word, unknown_author, no_export_found, reader, \
                             pick_ways, extensions, documents, ...)                                                  \
  {key, title, pick_ways, extensions, venlox::import::ImportSourceTraits{__VA_ARGS__}},
#include "venlox/api/import_sources.inc"
#undef VENLOX_IMPORT_SOURCE
};

std::string quoted_list(const std::vector<std::string_view>& items, std::string_view separator) {
  std::string out;
  for (const auto item : items) {
    if (!out.empty()) out += separator;
    out += "'" + std::string(item) + "'";
  }
  return out;
}

const std::string& import_source_union() {
  static const std::string text = [] {
    std::vector<std::string_view> keys;
    for (const auto& line : kSourceLines) keys.push_back(line.key);
    return quoted_list(keys, " | ");
  }();
  return text;
}

std::string import_sources_module() {
  std::string out =
      "// Generated from venlox-api/include/venlox/api/import_sources.inc by\n"
      "// ui/tools/contracts_ts_gen.cpp (the build rewrites it); do not edit.\n"
      "\n"
      "/** Every source an import reads or an imported message names, by its wire key. */\n"
      "export const IMPORT_SOURCES = [";
  std::vector<std::string_view> keys;
  for (const auto& line : kSourceLines) keys.push_back(line.key);
  out += quoted_list(keys, ", ") +
         "] as const;\n"
         "\n"
         "export type ImportSourceKey = (typeof IMPORT_SOURCES)[number];\n"
         "\n"
         "/** Each service's own name, shown as is in every language. */\n"
         "export const IMPORT_SOURCE_TITLES: Readonly<Record<ImportSourceKey, string>> = {\n";
  for (const auto& line : kSourceLines) out += "  " + std::string(line.key) + ": '" + std::string(line.title) + "',\n";
  out +=
      "};\n"
      "\n"
      "/** The sources the import page offers, with how each export is picked (primary first) and the\n"
      " * extensions a picked file may have. */\n"
      "export const IMPORT_PAGE_SOURCES = {\n";
  for (const auto& line : kSourceLines) {
    if (line.pick_ways.empty()) continue;
    out += "  " + std::string(line.key) + ": { pickWays: [" + quoted_list(venlox::api::import_source_words(line.pick_ways), ", ") +
           "], extensions: [" + quoted_list(venlox::api::import_source_words(line.extensions), ", ") + "] },\n";
  }
  out +=
      "} as const;\n"
      "\n"
      "/** What the page tells of each source's export: whether its messages can follow, whether its\n"
      " * channels sit in categories, whether it marks channels archived and whether its people come\n"
      " * with e-mail addresses. */\n"
      "export const IMPORT_SOURCE_TRAITS: Readonly<Record<ImportSourceKey, { historyImported: boolean; "
      "hasCategories: boolean; archivedChannels: boolean; emailInvites: boolean }>> = {\n";
  const auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
  for (const auto& line : kSourceLines) {
    const auto& t = line.traits;
    out += "  " + std::string(line.key) + ": { historyImported: " + flag(t.history_imported) +
           ", hasCategories: " + flag(t.has_categories) + ", archivedChannels: " + flag(t.archived_channels) +
           ", emailInvites: " + flag(t.email_invites) + " },\n";
  }
  out += "};\n";
  return out;
}

// Checked records whose reader admits one shape, typed as that shape.
std::string_view checked_ts_type(std::string_view record_reader) {
  if (record_reader == "read_search_sort_reason") return "'recent' | 'relevant'";
  if (record_reader == "read_search_cursor_reason") return "{ offset: number }";
  if (record_reader == "read_import_source_reason") return import_source_union();
  if (record_reader == "read_standard_emoji_reason") return "{ [shortcode: string]: string }";
  if (record_reader == "read_relay_serving_config_reason") {
    return "{ enabled?: boolean; wifi_only?: boolean; power_only?: boolean } | readonly boolean[]";
  }
  if (record_reader == "read_import_apply_options_reason") {
    return "{ include_archived?: boolean | null; invite_by_email?: boolean | null } | [boolean, boolean]";
  }
  return {};
}

struct Command {
  std::string name;
  std::vector<std::string> fields;   // "key: type" or "key?: type | null"
  std::vector<std::string> headers;  // "'name': string"
  bool raw_body = false;
  bool any_required = false;
  bool built = true;  // false for a command of the list this build has no body for
};

// ---- the command list, read through its own macros ------------------------------------

struct ListReader {
  std::vector<Command> commands;

  void start(const char* name, std::string_view body) {
    Command command;
    command.name = name;
    command.built = body != "nullptr";
    commands.push_back(std::move(command));
  }
  void payload(const char* key, Kind kind, bool optional, std::string_view record_reader) {
    std::string field = key;
    field += optional ? "?: " : ": ";
    const std::string_view checked = checked_ts_type(record_reader);
    field += checked.empty() ? ts_type(kind) : checked;
    if (optional) field += " | null";
    commands.back().fields.push_back(field);
    commands.back().any_required = commands.back().any_required || !optional;
  }
  void raw_body() { commands.back().raw_body = true; }
  void header(const char* name) { commands.back().headers.push_back(std::string("'") + name + "': string"); }
};

ListReader read_command_list() {
  ListReader reader;
#define VENLOX_PAYLOAD(key, kind, optional, record_reader) reader.payload(#key, Kind::kind, optional, #record_reader);
#define VENLOX_MANAGED(kind)
#define VENLOX_RAW_BODY(failure) reader.raw_body();
#define VENLOX_HEADER(accessor, name, failure) reader.header(name);
#define VENLOX_COMMAND(command, mode, body, parameters) \
  reader.start(#command, #body);                        \
  parameters
#include "venlox/contracts/command_list.inc"
#undef VENLOX_COMMAND
#undef VENLOX_HEADER
#undef VENLOX_RAW_BODY
#undef VENLOX_MANAGED
#undef VENLOX_PAYLOAD
  return reader;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// One call form per command: the name, then its JSON arguments (optional when every
// parameter is) or its raw body and the headers it reads.
std::string call_form(const Command& c) {
  std::string out = "  | [cmd: '" + c.name + "'";
  if (c.raw_body) {
    out += ", body: Uint8Array";
    if (!c.headers.empty()) out += ", options: { headers: { " + joined(c.headers, "; ") + " } }";
  } else if (c.fields.empty()) {
    out += ", args?: NoArgs";
  } else {
    out += c.any_required ? ", args: { " : ", args?: { ";
    out += joined(c.fields, "; ") + " }";
  }
  return out + "]\n";
}

std::string commands_module() {
  std::string out =
      "// Generated from contracts/include/venlox/contracts/command_list.inc by\n"
      "// ui/tools/contracts_ts_gen.cpp (the build rewrites it); do not edit.\n"
      "import type { Channel } from '../bridge/channel';\n"
      "\n"
      "/** The arguments of a command that declares none: no key may be sent. */\n"
      "export type NoArgs = Record<string, never>;\n"
      "\n"
      "/** Every command call the program accepts: its name, then its arguments. */\n"
      "export type CommandCall =\n";
  const auto commands = read_command_list().commands;
  for (const Command& c : commands) out += call_form(c);
  out.back() = ';';
  out +=
      "\n"
      "\n"
      "export type CommandName = CommandCall[0];\n"
      "\n"
      "/** The commands of the list this build has no body for: each answers that it is not available. */\n"
      "export const UNBUILT_COMMANDS: ReadonlySet<CommandName> = new Set<CommandName>([\n";
  for (const Command& c : commands)
    if (!c.built) out += "  '" + c.name + "',\n";
  out += "]);\n";
  return out;
}

// ---- the error codes ------------------------------------------------------------------

std::string core_errors_module() {
  std::string out =
      "// Generated from venlox-core/include/venlox/core/core_error_codes.inc by\n"
      "// ui/tools/contracts_ts_gen.cpp (the build rewrites it); do not edit.\n"
      "\n"
      "/** The program's user-facing error codes, in their numbered order. */\n"
      "export const CORE_ERROR_CODES = [\n";
#define VENLOX_CORE_ERROR(number, name, identifier, message) out += "  '" #identifier "',\n";
#include "venlox/core/core_error_codes.inc"
#undef VENLOX_CORE_ERROR
  out +=
      "] as const;\n"
      "\n"
      "export type CoreErrorCode = (typeof CORE_ERROR_CODES)[number];\n";
  return out;
}

bool write_if_changed(const char* path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    const std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (old == text) return true;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) std::fprintf(stderr, "contracts_ts_gen: cannot write %s\n", path);
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <commands.ts> <coreErrors.ts> <importSources.ts>\n", argv[0]);
    return 2;
  }
  const bool ok = write_if_changed(argv[1], commands_module()) && write_if_changed(argv[2], core_errors_module()) &&
                  write_if_changed(argv[3], import_sources_module());
  return ok ? 0 : 1;
}
