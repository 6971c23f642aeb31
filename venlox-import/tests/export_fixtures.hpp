/*
 * Builds messages and channels in memory, so tests can have parsed export data without reading
 * files; each helper sets only what it is given and leaves other fields at their defaults.
 */
#pragma once
// Messages and channels of the exports the tests build in code.
#include <optional>
#include <string>

#include "venlox/import/parsed_export.hpp"

namespace venlox::import::fixtures {

inline ExportMessage message_by(std::string id, std::string author, std::int64_t at) {
  ExportMessage m;
  m.id = std::move(id);
  m.author_id = std::move(author);
  m.timestamp_ms = at;
  return m;
}

// The last three arguments are optional, so a plain text channel needs only an id and name.
inline ExportChannel channel_named(std::string id, std::string name, ChannelKind::Tag kind = ChannelKind::text,
                                   std::optional<ExportCategory> category = std::nullopt,
                                   std::optional<std::int64_t> position = std::nullopt) {
  ExportChannel c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.kind = ChannelKind::of(kind);
  c.category = std::move(category);
  c.position = position;
  return c;
}

}  // namespace venlox::import::fixtures
