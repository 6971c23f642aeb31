#pragma once
// What the import knows of each source, read from its one line in import_sources.inc: which
// reader reads its export, the format that reader writes, the words and errors the plan and the
// replay use, how the page picks it, and the few ways sources differ in what they can import.
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "venlox/api/import_source.hpp"
#include "venlox/import/io_error.hpp"
#include "venlox/import/parsed_export.hpp"

namespace venlox::import {

using ImportSource = api::ImportSource;

struct ImportSourceTraits {
  bool history_imported = true;          // its messages can be replayed into the group
  bool permissions_known = false;        // the export says who may do what, for every role
  bool workspace_snapshot_note = false;  // the plan notes when the export carries no workspace snapshot
  bool remote_media_note = false;        // the plan notes files the export only links to
  bool fetches_links = false;            // the replay downloads files the export only links to
  bool unpacks_archive = false;          // a picked archive's files are read from where it was unpacked
  bool writes_shortcodes = false;        // message texts name emoji as :shortcode:, with skin tones
  // What the import page shows of a source's export.
  bool has_categories = false;     // its channels sit in categories, which the summary counts
  bool archived_channels = false;  // it marks channels archived, which the import may leave out
  bool email_invites = false;      // its people come with e-mail addresses the group can invite
};

using ExportReader = std::expected<ParsedExport, IoError> (*)(const std::filesystem::path& picked);

struct ImportSourceFacts {
  ImportSource source;
  ExportFormat format;
  std::string_view group_word;  // empty for a server
  std::string_view unknown_author;
  std::string_view no_export_found;
  ExportReader reader;
  std::string_view pick_ways;   // space-separated, primary first; empty when the page does not offer it
  std::string_view extensions;  // space-separated
  std::string_view documents;   // space-separated: the files its reader opens beside a picked folder
  ImportSourceTraits traits;
};

// Each source's reader, defined in its reader's folder.
#define VENLOX_IMPORT_SOURCE(id, key, title, id_shape, unknown_author_id, format, format_byte, group_word, unknown_author, no_export_found, reader, \
                             ...)                                                                                    \
  std::expected<ParsedExport, IoError> reader(const std::filesystem::path& picked);
#include "venlox/api/import_sources.inc"
#undef VENLOX_IMPORT_SOURCE

std::span<const ImportSourceFacts> import_sources();
const ImportSourceFacts& import_source_facts(ImportSource source);
// The source whose reader writes `format`; the bridge's live snapshot is Discord's.
ImportSource source_of_format(ExportFormat format);
const ImportSourceFacts& import_source_facts(ExportFormat format);
// Every file some reader opens beside a picked folder, in the sources' order: a read of the
// folder is current only while none of them changed.
std::span<const std::string_view> export_documents();

}  // namespace venlox::import
