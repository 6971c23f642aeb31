/*
 * Connects the update commands to the updater. Checking, installing and reading release notes each
 * build a fresh Installation from the shell and pass it on with the shared application state.
 * Checking and installing also share the managed PendingUpdate, and since the install command
 * reads just an event channel from its arguments, that slot is what ties it to an earlier check.
 */
#include "venlox/commands/update_commands.hpp"

#include <cstdlib>

#include "venlox/commands/managed_slots.hpp"
#include "venlox/core/state.hpp"
#include "venlox/updater/verified_update.hpp"

namespace venlox::commands::update {

namespace {

namespace asio = boost::asio;

// What the shell knows of this copy: its version, its packaging and, when it runs from an
// AppImage, the file to replace.
updater::Installation installation_of(Shell& shell) {
  updater::Installation out{.settings = updater::built_in_updater_settings(),
                            .current_version = shell.host().app_version(),
                            .bundle_type = std::string(bundle_type_of(shell.host().package_format())),
                            .appimage = std::nullopt};
  const char* appimage = std::getenv("APPIMAGE");
  // The variable alone is not enough: a deb copy that inherits APPIMAGE from its parent process
  // keeps the field empty.
  if (shell.host().package_format() == PackageFormat::AppImage && appimage != nullptr && *appimage != '\0') {
    std::error_code error;
    // The error_code overload reports failure without throwing; the path is then used as given,
    // possibly relative.
    auto absolute = std::filesystem::absolute(appimage, error);
    out.appimage = error ? std::filesystem::path(appimage) : absolute;
  }
  return out;
}

}  // namespace

std::string_view bundle_type_of(PackageFormat format) {
  switch (format) {
    case PackageFormat::AppImage: return "appimage";
    case PackageFormat::Deb: return "deb";
    case PackageFormat::Rpm: return "rpm";
    case PackageFormat::WindowsInstaller: return "msi";
    case PackageFormat::None: return "none";
  }
  // Reached for a value outside the enumerators; leaving out a default label lets compilers warn
  // when a new format is not handled.
  return "none";
}

asio::awaitable<Reply> check_for_update(args::check_for_update context) {
  auto checking = updater::check_for_update(context.managed<core::AppState>(), context.managed<PendingUpdate>(),
                                            installation_of(context.shell()));
  auto found = co_await std::move(checking);
  if (!found) co_return std::unexpected(found.error());
  // The result has two layers: an error became an error reply above, and an empty optional means
  // no update, answered with null.
  if (!*found) co_return ordered_json(nullptr);
  co_return updater::update_summary(**found);
}

asio::awaitable<Reply> install_verified_update(args::install_verified_update context) {
  const EventChannel channel = context.onEvent();
  auto installing = updater::install_verified_update(
      context.managed<core::AppState>(), context.managed<PendingUpdate>(), installation_of(context.shell()),
      [channel](const ordered_json& event) { channel.send(event); });
  auto installed = co_await std::move(installing);
  if (!installed) co_return std::unexpected(installed.error());
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> get_latest_release_notes(args::get_latest_release_notes context) {
  auto reading = updater::latest_release_notes(context.managed<core::AppState>(), installation_of(context.shell()));
  auto notes = co_await std::move(reading);
  // Missing notes are answered with null, not with an error.
  if (!notes) co_return ordered_json(nullptr);
  co_return updater::to_json(*notes);
}

}  // namespace venlox::commands::update
