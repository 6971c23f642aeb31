#include "venlox/ui/embedded_asset_table.hpp"

// A table without files, for a program that is linked only to learn which libraries the
// program links (the open-source notices are made from it, then embedded into the real table).
namespace venlox::ui {

const AssetTable& embedded_asset_table() {
  static const AssetTable table{};
  return table;
}

std::span<const EmbeddedAsset> embedded_assets() { return {}; }

const EmbeddedAsset* find_embedded_asset(std::string_view) { return nullptr; }

}  // namespace venlox::ui
