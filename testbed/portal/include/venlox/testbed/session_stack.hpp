#pragma once
// A desktop session for the screen-cast tests, all of it private to one test suite: a bus
// daemon, PipeWire and WirePlumber, the stand-in ScreenCast backend and the desktop portal's
// own frontend, in a runtime folder of its own. Every process it starts is ended by its id
// when the stack goes; the machine's own session bus is never touched.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

typedef struct sd_bus sd_bus;
typedef struct sd_bus_message sd_bus_message;

namespace venlox::testbed::portal {

struct StackParts {
  bool pipewire = true;  // PipeWire with WirePlumber
  bool frontend = true;  // the backend and the portal frontend (needs PipeWire)
};

class SessionStack {
 public:
  explicit SessionStack(StackParts parts = {});
  ~SessionStack();
  SessionStack(const SessionStack&) = delete;
  SessionStack& operator=(const SessionStack&) = delete;

  // Why the stack could not be started here (a missing program, a part that never came up);
  // none when it runs.
  const std::optional<std::string>& unavailable() const { return unavailable_; }

  // The variables a program needs to live in this session (an empty value removes one).
  std::map<std::string, std::string> environment() const;
  const std::filesystem::path& runtime_dir() const { return dir_; }
  // A connection of the test's own to the session's bus.
  sd_bus* bus() const { return control_bus_; }

  // The stand-in backend's controls; false when the call failed.
  bool next_start(const std::string& outcome);  // "grant", "cancel", "refuse", "no-streams", "two-streams"
  bool refuse_next_select();
  bool next_source(std::uint32_t width, std::uint32_t height, bool rgbx_only, std::uint32_t chunk_offset);
  bool resize(std::uint32_t width, std::uint32_t height);
  bool stall(bool stalled);
  std::string negotiated();  // "<format> <w>x<h> <num>/<denom>" of the live source
  std::string backend_log() const;
  // The backend's sessions that are not closed; whether their number came to `count` in time.
  std::uint32_t live_sessions();
  bool wait_for_live_sessions(std::uint32_t count);

  // A null sink at `rate`, the default sink once WirePlumber has seen it; false on failure.
  bool add_null_sink(const std::string& name, std::uint32_t rate);
  // Plays a sine of `hz` into the default sink for `seconds`; the player ends with the stack.
  bool play_tone(double hz, std::uint32_t rate, int seconds);

 private:
  pid_t spawn(const std::string& name, std::vector<std::string> argv, int stdout_fd = -1);
  std::optional<std::string> run_command(std::vector<std::string> argv, int* status);
  bool call_control(const char* method, const char* types, ...);
  void query_control(const char* method, const std::function<void(sd_bus_message*)>& read);
  bool start_bus();
  bool start_pipewire();
  bool start_portal();

  StackParts parts_;
  std::filesystem::path dir_;
  std::vector<std::string> env_;
  std::string bus_address_;
  std::vector<pid_t> started_;  // in starting order; ended in reverse
  sd_bus* control_bus_ = nullptr;
  std::optional<std::string> unavailable_;
};

}  // namespace venlox::testbed::portal
