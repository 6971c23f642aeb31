#pragma once
// The import commands' way to a picked export: the reader runs on the blocking pool and its
// outcome comes back as the export or the one text the user is shown.
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/import/export_loading.hpp"
#include "venlox/import/parsed_export.hpp"

namespace venlox::engine::import {

// The export, or a plain-message error: "could not read <path>: ...", the source's "no ...
// export found" text, or "read export: <failure>" when the blocking work itself failed.
boost::asio::awaitable<std::expected<venlox::import::ParsedExport, core::CoreError>> read_export(
    core::Runtime& runtime, std::string picked, venlox::import::ImportSource source);

}  // namespace venlox::engine::import
