#include <system_error>

#include "venlox/desktop/pathscope.hpp"
#include "venlox/commands/shell_commands.hpp"
#include "venlox/core/diag_report.hpp"
#include "venlox/core/files.hpp"
#include "venlox/core/program_file.hpp"
#include "venlox/core/runtime.hpp"

namespace venlox::commands::shell {

Reply get_diagnostics(args::get_diagnostics context) {
  return ordered_json(core::diagnostics_report(context.shell().host().app_version()));
}

namespace {

// Created or truncated with 0666 before the process's file-creation mask, like any
// file the user saves. Only a regular file (or a new one) is written: a FIFO or device
// at the chosen name would hold the writer for ever, and a link would take the report
// elsewhere.
core::CoreResult<void> write_report(const std::string& path, std::string_view report) {
  const auto fail = [](const std::error_code& error) {
    return std::unexpected(
        core::CoreError::message("could not write the diagnostics file: " + core::io_error_text(error)));
  };
  auto fd = core::open_regular_for_replace(path, 0666);
  if (!fd) return fail(fd.error());
  const auto* data = reinterpret_cast<const std::uint8_t*>(report.data());
  if (auto written = core::write_all(fd->get(), {data, report.size()}); !written) return fail(written.error());
  return {};
}

}  // namespace

// The log is read and the file written on the blocking pool: a slow disk or mount must
// never hold the window's thread.
boost::asio::awaitable<Reply> save_diagnostics(args::save_diagnostics context) {
  const std::string path = context.path();
  const auto scope = context.managed<desktop::PathScope>();
  if (auto allowed = scope->check(path, "save_diagnostics"); !allowed) {
    co_return command_result_to_invoke(allowed);
  }
  auto save = [path, version = context.shell().host().app_version()] {
    return write_report(path, core::diagnostics_report(version));
  };
  auto saving = core::on_blocking_pool(context.shell().blocking_pool(), std::move(save));
  const auto saved = co_await std::move(saving);
  co_return command_result_to_invoke(saved);
}

core::CoreResult<ordered_json> read_open_source_notices(const std::filesystem::path& file) {
  const auto fail = [&file](const std::string& why) {
    return std::unexpected(core::CoreError::message("could not read the open-source notices " + file.string() + ": " + why));
  };
  std::error_code missing;
  if (!std::filesystem::exists(file, missing) && !missing) return ordered_json(nullptr);
  auto text = core::read_file_text(file);
  if (!text) return fail(core::io_error_text(text.error()));
  auto module = ordered_json::parse(*text, nullptr, false);
  const auto list = [&module](const char* key) { return module.contains(key) && module[key].is_array(); };
  if (module.is_discarded() || !module.is_object() || module.value("schema", ordered_json()) != 1 || !list("packages") ||
      !list("texts")) {
    return fail("not a notices module");
  }
  return module;
}

boost::asio::awaitable<Reply> get_open_source_notices(args::get_open_source_notices context) {
  const std::filesystem::path dir = context.shell().host().program_dir();
  if (dir.empty()) co_return ordered_json(nullptr);
  auto read = [file = dir / kOpenSourceNoticesFile] { return read_open_source_notices(file); };
  auto read_call = core::on_blocking_pool(context.shell().blocking_pool(), std::move(read));
  auto module = co_await std::move(read_call);
  if (!module) co_return failure(module.error());
  co_return std::move(*module);
}

}  // namespace venlox::commands::shell

namespace venlox::commands {

std::filesystem::path ShellHost::program_dir() const {
  const auto self = core::running_executable();
  return self ? self->parent_path() : std::filesystem::path();
}

}  // namespace venlox::commands
