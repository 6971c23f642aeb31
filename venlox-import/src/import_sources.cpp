/*
 * Expands the shared source list into one constant table, so a source's texts, formats, documents
 * and reader all come from the same row. Lookups go by source or by export format, and the format
 * route first finds the source and then uses the source lookup.
 */
#include "venlox/import/import_sources.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <vector>

namespace venlox::import {

namespace {

constexpr std::array kSources = {
#define VENLOX_IMPORT_SOURCE(id, key, title, id_shape, unknown_author_id, format, format_byte, group_word, unknown_author, no_export_found, reader, \
                             pick_ways, extensions, documents, ...)                                                  \
  ImportSourceFacts{ImportSource::id, ExportFormat::format, group_word, unknown_author, no_export_found, &reader,    \
                    pick_ways, extensions, documents, ImportSourceTraits{__VA_ARGS__}},
#include "venlox/api/import_sources.inc"
#undef VENLOX_IMPORT_SOURCE
};

static_assert(kSources.size() == api::kImportSourceNames.size());

std::vector<std::string_view> all_documents() {
  std::vector<std::string_view> out;
  for (const auto& facts : kSources) std::ranges::copy(api::import_source_words(facts.documents), std::back_inserter(out));
  return out;
}

}  // namespace

std::span<const ImportSourceFacts> import_sources() { return kSources; }

// The enumerator's value is the index, so the rows must stand in enumerator order; the size check
// above compares counts only.
const ImportSourceFacts& import_source_facts(ImportSource source) { return kSources[static_cast<std::size_t>(source)]; }

// A row holds one format, so the snapshot format is mapped by hand before the search. A format
// found in no row also yields discord.
ImportSource source_of_format(ExportFormat format) {
  if (format == ExportFormat::discord_snapshot) return ImportSource::discord;
  const auto* found = std::ranges::find(kSources, format, &ImportSourceFacts::format);
  return found == kSources.end() ? ImportSource::discord : found->source;
}

const ImportSourceFacts& import_source_facts(ExportFormat format) { return import_source_facts(source_of_format(format)); }

std::span<const std::string_view> export_documents() {
  static const std::vector<std::string_view> kDocuments = all_documents();
  return kDocuments;
}

}  // namespace venlox::import
