#include <system_error>

#include "venlox/desktop/pathscope.hpp"
#include "venlox/commands/shell_commands.hpp"
#include "venlox/core/diag_report.hpp"
#include "venlox/core/files.hpp"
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

}  // namespace venlox::commands::shell
