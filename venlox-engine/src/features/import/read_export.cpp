/*
 * Loads an export on the blocking pool and turns each way it can fail into a CoreError, so no
 * standard exception from the loading leaves read_export.
 */
#include "venlox/engine/import/read_export.hpp"

#include <exception>

namespace venlox::engine::import {

boost::asio::awaitable<std::expected<venlox::import::ParsedExport, core::CoreError>> read_export(
    core::Runtime& runtime, std::string picked, venlox::import::ImportSource source) {
  using Loaded = std::expected<venlox::import::ParsedExport, venlox::import::IoError>;
  // The outer error holds the text of a thrown exception; the inner one is the loader's own
  // IoError, which export_load_outcome handles below.
  std::expected<Loaded, std::string> outcome = std::unexpected(std::string());
  try {
    // The task takes a copy of the path, because picked is needed again after the await.
    auto load = core::on_blocking_pool(runtime.blocking_pool(), [path = picked, source]() -> std::expected<Loaded, std::string> {
      try {
        return venlox::import::load_export(path, source);
      } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
      }
    });
    outcome = co_await std::move(load);
  } catch (const std::exception& e) {
    outcome = std::unexpected(std::string(e.what()));
  }
  if (!outcome) co_return std::unexpected(core::CoreError::message("read export: " + outcome.error()));
  auto shown = venlox::import::export_load_outcome(picked, source, std::move(*outcome));
  if (!shown) co_return std::unexpected(core::CoreError::message(std::move(shown.error())));
  co_return std::move(*shown);
}

}  // namespace venlox::engine::import
