#pragma once
// The interface as built into this program (library venlox_ui_assets).
#include <span>
#include <string_view>

#include "venlox/ui/asset_table.hpp"

namespace venlox::ui {

// The whole table, sorted by path; the bytes live in the program's read-only data.
const AssetTable& embedded_asset_table();

// Every asset of the table.
std::span<const EmbeddedAsset> embedded_assets();

// Exact-path lookup in the built-in table; nullptr when absent.
const EmbeddedAsset* find_embedded_asset(std::string_view path);

}  // namespace venlox::ui
