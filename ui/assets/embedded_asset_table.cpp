/*
 * Wraps the generated asset and script-hash arrays in one static table that holds only views, so
 * the lookups below share it without copying.
 */
#include "venlox/ui/embedded_asset_table.hpp"

namespace venlox::ui {
namespace generated {
// A namespace-scope const is internal by default; extern ties these names to the generated
// definitions.
extern const EmbeddedAsset kAssets[];
extern const std::size_t kAssetCount;
extern const ScriptHash kScriptHashes[];
extern const std::size_t kScriptHashCount;
}  // namespace generated

const AssetTable& embedded_asset_table() {
  static const AssetTable table{{generated::kAssets, generated::kAssetCount},
                                {generated::kScriptHashes, generated::kScriptHashCount}};
  return table;
}

std::span<const EmbeddedAsset> embedded_assets() { return embedded_asset_table().assets; }

const EmbeddedAsset* find_embedded_asset(std::string_view path) { return find_asset(embedded_asset_table(), path); }

}  // namespace venlox::ui
