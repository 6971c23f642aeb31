#pragma once
// The toolkit-free part of the application shell: the managed values, the runtime the
// asynchronous commands run on, and the few services that only the host (the window
// shell, or the headless runner) can give.
#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "venlox/commands/invoke_call.hpp"
#include "venlox/commands/managed_values.hpp"

namespace venlox::commands {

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
};

class Shell {
 public:
  Shell(boost::asio::any_io_executor executor, ShellHost& host) : executor_(std::move(executor)), host_(host) {}

  ManagedValues& managed() { return managed_; }
  ShellHost& host() { return host_; }
  boost::asio::any_io_executor executor() const { return executor_; }

 private:
  boost::asio::any_io_executor executor_;
  ShellHost& host_;
  ManagedValues managed_;
};

}  // namespace venlox::commands
