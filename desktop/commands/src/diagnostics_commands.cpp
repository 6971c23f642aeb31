#include <fcntl.h>

#include <cerrno>

#include "venlox/desktop/pathscope.hpp"
#include "venlox/commands/shell_commands.hpp"
#include "venlox/core/diag_report.hpp"
#include "venlox/core/files.hpp"

namespace venlox::commands::shell {

Reply get_diagnostics(args::get_diagnostics context) {
  return ordered_json(core::diagnostics_report(context.shell().host().app_version()));
}

namespace {

// Created or truncated with 0666 before the process's file-creation mask, like any
// file the user saves.
core::CoreResult<void> write_report(const std::string& path, std::string_view report) {
  const auto fail = [](int error) {
    return std::unexpected(
        core::CoreError::message("could not write the diagnostics file: " + core::io_error_text(error)));
  };
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return fail(errno);
  const auto* data = reinterpret_cast<const std::uint8_t*>(report.data());
  if (auto written = core::write_all(fd.get(), {data, report.size()}); !written) return fail(written.error().value());
  return {};
}

}  // namespace

Reply save_diagnostics(args::save_diagnostics context) {
  const std::string& path = context.path();
  const auto scope = context.managed<desktop::PathScope>();
  if (auto allowed = scope->check(path, "save_diagnostics"); !allowed) {
    return command_result_to_invoke(allowed);
  }
  const std::string report = core::diagnostics_report(context.shell().host().app_version());
  return command_result_to_invoke(write_report(path, report));
}

}  // namespace venlox::commands::shell
