/*
 * Looks up import sources in the table kImportSourceNames, by enum value or by key. A key that is
 * not found comes back as nullopt or as a message listing the accepted keys, depending on the
 * function called.
 */
#include "venlox/api/import_source.hpp"

#include <algorithm>

#include "venlox/api/json.hpp"

namespace venlox::api {

namespace {

constexpr std::array<std::string_view, kImportSourceNames.size()> keys() {
  std::array<std::string_view, kImportSourceNames.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = kImportSourceNames[i].key;
  return out;
}

}  // namespace

const ImportSourceName& import_source_name(ImportSource source) {
  // The enum value is used as index without a check, so the table must keep the order of the enum
  // and source must be one of its values.
  return kImportSourceNames[static_cast<std::size_t>(source)];
}
std::string_view import_source_key(ImportSource source) { return import_source_name(source).key; }
std::string_view import_source_title(ImportSource source) { return import_source_name(source).title; }

std::optional<ImportSource> find_import_source(std::string_view key) {
  const auto* found = std::ranges::find(kImportSourceNames, key, &ImportSourceName::key);
  if (found == kImportSourceNames.end()) return std::nullopt;
  return found->source;
}

std::expected<ImportSource, std::string> import_source_from_key(std::string_view key) {
  if (auto source = find_import_source(key)) return *source;
  // unknown_variant_text takes a span of plain names, so the keys are copied out of the table
  // once, at compile time.
  static constexpr auto kKeys = keys();
  return std::unexpected(unknown_variant_text(key, kKeys));
}

std::string import_source_key_list() {
  std::string out;
  for (const auto& name : kImportSourceNames) {
    if (!out.empty()) out += ", ";
    out += name.key;
  }
  return out;
}

}  // namespace venlox::api
