/*
 * Looks an asset up by exact path with a binary search, so the table must be sorted by path in
 * byte order.
 */
#include "venlox/ui/asset_table.hpp"

#include <algorithm>

namespace venlox::ui {

const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path) {
  auto it = std::lower_bound(table.assets.begin(), table.assets.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  if (it == table.assets.end() || it->path != path) return nullptr;
  return &*it;
}

}  // namespace venlox::ui
