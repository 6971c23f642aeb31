#pragma once
// A private PulseAudio server for tests: its own scratch folder holds its home, runtime and state
// folders and its socket, so it never meets the user's sound server. It plays into a real-time
// null sink (whose ".monitor" source records what was played), and offers a null source and a
// pipe source that delivers exactly the bytes a test writes into its FIFO. pactl and pacmd drive it.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace venlox::testing {

class PulseServer {
 public:
  static constexpr const char* kSinkName = "pcmlink_test_sink";
  static constexpr const char* kNullSourceName = "pcmlink_test_null_source";
  static constexpr const char* kPipeSourceName = "pcmlink_test_pipe_source";
  // Every device of the server speaks this format, so nothing is resampled or converted.
  static constexpr std::uint32_t kRate = 48000;
  static constexpr std::uint8_t kChannels = 2;

  // Whether the pulseaudio program is installed (a test skips without it).
  static bool installed();
  // Starts the server and waits until its socket answers; a server that does not start is an
  // error carrying its log.
  static std::expected<std::unique_ptr<PulseServer>, std::string> start(const std::string& name);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& socket_path() const { return socket_; }
  // <folder>/xdg: the runtime folder whose "pulse/native" is the socket.
  std::filesystem::path runtime_dir() const { return folder_ / "xdg"; }
  const std::filesystem::path& pipe_path() const { return pipe_; }
  // The variables a client of this server sees (PULSE_SERVER, HOME, XDG_RUNTIME_DIR).
  std::map<std::string, std::string> client_environment() const;

  // pactl against this server; gives what it printed.
  std::expected<std::string, std::string> pactl(const std::vector<std::string>& args) const;
  std::expected<std::uint32_t, std::string> load_module(const std::string& module, const std::string& args) const;
  std::expected<void, std::string> unload_module(std::uint32_t index) const;
  std::expected<void, std::string> set_default_sink(const std::string& name) const;
  std::expected<void, std::string> set_default_source(const std::string& name) const;
  // Has the server remove a playback stream, as it does when its device goes for good.
  std::expected<void, std::string> kill_sink_input(std::uint32_t index) const;

  // Writes bytes into the pipe source's FIFO.
  std::expected<void, std::string> write_pipe(const std::vector<std::uint8_t>& bytes) const;

  // Kills the server with SIGKILL and reaps it.
  void kill9();
  // Whether the server still runs, or how it ended (reaping it), followed by its log: what a
  // test that could not reach it says.
  std::string condition();
  // Starts it again on the same socket with the same devices.
  std::expected<void, std::string> restart();

 private:
  PulseServer() = default;
  std::expected<void, std::string> launch();
  std::expected<std::string, std::string> run_tool(const std::string& program, const std::vector<std::string>& args) const;
  std::vector<std::string> environment() const;
  std::string log() const;

  std::filesystem::path folder_;
  std::filesystem::path socket_;
  std::filesystem::path pipe_;
  std::filesystem::path script_;
  pid_t pid_ = -1;
  // How the server ended when a look at it found it gone, for condition().
  std::string ended_;
};

}  // namespace venlox::testing
