#pragma once
// The toolkit-free part of the application shell: the managed values, the runtime the
// asynchronous commands run on, and the few services that only the host (the window
// shell, or the headless runner) can give.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "venlox/commands/invoke_call.hpp"
#include "venlox/commands/managed_values.hpp"

namespace venlox::commands {

// One named choice of file types in a file dialog.
struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

// A native file dialog as the pickers ask for it.
struct FileDialogRequest {
  enum class Kind : std::uint8_t { Save, OpenFiles, OpenFolders };
  Kind kind = Kind::OpenFiles;
  bool multiple = false;
  std::optional<std::string> title;
  std::optional<std::filesystem::path> start_folder;
  std::optional<std::string> proposed_name;  // save dialogs only
  std::vector<DialogFilter> filters;
};

// An image read from the clipboard: 8-bit RGBA, row by row from the top.
struct ClipboardImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// How this build of the program was packaged.
enum class PackageFormat : std::uint8_t { None, Deb, Rpm, AppImage, WindowsInstaller };

class ShellHost {
 public:
  virtual ~ShellHost() = default;
  // The desktop application's version in semantic-versioning form.
  virtual std::string app_version() const = 0;
  virtual PackageFormat package_format() const = 0;
  // Hides the calling window; the caller ignores a failure.
  virtual std::expected<void, std::string> hide_window(const WindowRef& window) = 0;
  // The channel named by the value the interface sent for an event-channel key.
  virtual std::expected<EventChannel, std::string> open_channel(const ordered_json& reference) = 0;

  // The services below exist only where there is a desktop; a host without one keeps the
  // defaults, which find nothing and choose nothing.

  // Shows the dialog on the window system's thread and calls `done` once with the local
  // paths chosen (empty when the user cancelled). Must not block the caller.
  virtual void show_file_dialog(const FileDialogRequest& request,
                                std::function<void(std::vector<std::filesystem::path>)> done) {
    (void)request;
    done({});
  }
  // Adds a path to the allow list of the interface's own file calls.
  virtual void allow_file_access(const std::filesystem::path& path, bool with_contents) {
    (void)path;
    (void)with_contents;
  }
  // The toolkit's clipboard. Called from blocking-pool threads; each call may block.
  virtual std::optional<std::string> clipboard_read_text() { return std::nullopt; }
  virtual std::optional<ClipboardImage> clipboard_read_image() { return std::nullopt; }
  virtual bool clipboard_write_text(const std::string& text) {
    (void)text;
    return false;
  }
  // The "text/uri-list" of the clipboard as local paths, for desktops whose clipboard the
  // program does not read over X11 itself.
  virtual std::optional<std::vector<std::filesystem::path>> clipboard_read_file_list() { return std::nullopt; }
};

class Shell {
 public:
  // `blocking_pool` is where commands run blocking jobs (the runtime's blocking pool); it
  // outlives the shell.
  Shell(boost::asio::any_io_executor executor, boost::asio::thread_pool& blocking_pool, ShellHost& host)
      : blocking_pool_(blocking_pool), executor_(std::move(executor)), host_(host) {}

  ManagedValues& managed() { return managed_; }
  ShellHost& host() { return host_; }
  boost::asio::any_io_executor executor() const { return executor_; }
  boost::asio::thread_pool& blocking_pool() { return blocking_pool_; }

 private:
  boost::asio::thread_pool& blocking_pool_;
  boost::asio::any_io_executor executor_;
  ShellHost& host_;
  ManagedValues managed_;
};

}  // namespace venlox::commands
