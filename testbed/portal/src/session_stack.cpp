#include "venlox/testbed/session_stack.hpp"

#include <systemd/sd-bus.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace venlox::testbed::portal {

namespace {

constexpr const char* kBackendName = "org.freedesktop.impl.portal.desktop.venloxtest";
constexpr const char* kFrontendProgram = "/usr/libexec/xdg-desktop-portal";

bool program_exists(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Gives the full path because spawn uses execve, which does no PATH search of its own. The first
// matching folder wins, as in a shell.
std::optional<std::string> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (program_exists(dir + "/" + name)) return dir + "/" + name;
  return std::nullopt;
}

// A line from `fd` within `limit`, without the line feed; none when nothing came.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Rounded down to whole milliseconds, so less than one millisecond left already counts as
    // expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the check above decides whether time
    // is left.
    if (::poll(&p, 1, int(left.count())) <= 0) continue;
    char c;
    // One byte at a time, so nothing after the line feed is taken from the pipe. End of file means
    // the writer is gone: the wait ends at once, and a partial line is dropped.
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

// Polls `ready` every 50 ms. It is tested before the deadline, so it runs at least once. The limit
// is checked only between calls, so a slow `ready` can make the wait longer.
template <class Ready>
bool wait_until(Ready ready, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Asks with SIGTERM, gives the process about 3 seconds (300 tries of 10 ms), then kills it. Either
// way the child is reaped here.
void end_process(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The tone as a 16-bit stereo WAV file.
void write_tone(const std::filesystem::path& path, double hz, std::uint32_t rate, int seconds) {
  std::uint32_t frames = rate * std::uint32_t(seconds);
  // A frame is two 16-bit samples, so 4 bytes: 48000 Hz for 2 seconds gives 96000 frames and
  // 384000 bytes.
  std::uint32_t data_bytes = frames * 4;
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&out](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&out](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: the header is 44 bytes long, so 36 of them
  // count, plus the samples.
  u32(36 + data_bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(2);
  u32(rate);
  u32(rate * 4);
  u16(4);
  u16(16);
  out.write("data", 4);
  u32(data_bytes);
  for (std::uint32_t i = 0; i < frames; ++i) {
    // The peak of 12000 stays well inside the 16-bit range. At 1000 Hz and a rate of 48000, frame
    // 12 is a quarter turn and gives 12000.
    auto s = static_cast<std::int16_t>(std::lround(12000.0 * std::sin(2 * M_PI * hz * i / rate)));
    u16(std::uint16_t(s));
    u16(std::uint16_t(s));
  }
}

}  // namespace

// GCC 12 loses track of the short-string buffer when it inlines the string building here, and
// reports copies out of its bounds, overlapping or too long: false reports of that compiler.
#ifndef __clang__
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
// Does not throw when a part fails to start: it returns early, and the destructor still cleans up
// whatever was started.
SessionStack::SessionStack(StackParts parts) : parts_(parts) {
  char pattern[] = "/tmp/venlox-session-XXXXXX";
  // mkdtemp fills in the pattern in place. On failure dir_ stays empty, which tells the destructor
  // that there is no folder to remove.
  if (!::mkdtemp(pattern)) {
    unavailable_ = "cannot make a runtime folder";
    return;
  }
  dir_ = pattern;
  for (const char* sub : {"config", "state", "cache", "data", "home"}) std::filesystem::create_directory(dir_ / sub);
  // The children's environment: this process's, without any way to the machine's session.
  static const char* const kDropped[] = {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "PIPEWIRE_REMOTE",
                                         "XDG_RUNTIME_DIR", "PIPEWIRE_RUNTIME_DIR", "XDG_SESSION_TYPE", "HOME",
                                         "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME",
                                         "XDG_CURRENT_DESKTOP", "XDG_DESKTOP_PORTAL_DIR"};
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool dropped = false;
    // The name must be followed directly by '=', so "HOME" drops "HOME=/root" but keeps
    // "HOMEPAGE=x".
    for (const char* name : kDropped)
      dropped = dropped || (entry.starts_with(name) && entry.size() > std::strlen(name) && entry[std::strlen(name)] == '=');
    if (!dropped) env_.emplace_back(entry);
  }
  // Must be set before environment() is called below, since that reads it.
  bus_address_ = "unix:path=" + (dir_ / "bus").string();
  // An empty value stands for "unset". Those names were dropped from the copy above, so leaving
  // them out here keeps them unset for the children.
  for (const auto& [name, value] : environment())
    if (!value.empty()) env_.push_back(name + "=" + value);
  env_.push_back("HOME=" + (dir_ / "home").string());
  env_.push_back("XDG_CONFIG_HOME=" + (dir_ / "config").string());
  env_.push_back("XDG_STATE_HOME=" + (dir_ / "state").string());
  env_.push_back("XDG_CACHE_HOME=" + (dir_ / "cache").string());
  env_.push_back("XDG_DATA_HOME=" + (dir_ / "data").string());
  env_.push_back("XDG_CURRENT_DESKTOP=venlox-test");
  env_.push_back(std::string("XDG_DESKTOP_PORTAL_DIR=") + VENLOX_TESTBED_PORTAL_DIR);
  env_.push_back("GSETTINGS_BACKEND=memory");
  env_.push_back("GIO_USE_VFS=local");

  // The order matters: start_portal asks over control_bus_ whether the frontend is up, and
  // start_bus opens that connection.
  if (!start_bus()) return;
  if (parts_.pipewire && !start_pipewire()) return;
  if (parts_.frontend && !start_portal()) return;
}
#ifndef __clang__
#pragma GCC diagnostic pop
#endif

// The control connection closes while its bus still runs, and the folder goes last because the
// children keep their sockets and logs in it.
SessionStack::~SessionStack() {
  if (control_bus_) sd_bus_flush_close_unref(control_bus_);
  for (auto it = started_.rbegin(); it != started_.rend(); ++it) end_process(*it);
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

std::map<std::string, std::string> SessionStack::environment() const {
  return {{"XDG_RUNTIME_DIR", dir_.string()},
          {"PIPEWIRE_RUNTIME_DIR", dir_.string()},
          {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
          {"PIPEWIRE_REMOTE", ""},
          {"DISPLAY", ""}};
}

// Starts argv[0], which must be a path, with env_ as its whole environment. Standard error goes to
// <name>.log in the session folder, and so does standard output when stdout_fd is negative. A
// returned id only means that the fork worked: a program that cannot be executed shows up later as
// exit code 127.
pid_t SessionStack::spawn(const std::string& name, std::vector<std::string> argv, int stdout_fd) {
  std::string log = (dir_ / (name + ".log")).string();
  // The pointer arrays are built before the fork, so the child has only system calls to make
  // before execve.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(null, 0);
    ::dup2(stdout_fd >= 0 ? stdout_fd : err, 1);
    ::dup2(err, 2);
    ::setpgid(0, 0);  // away from the test's terminal signals; still ended by its id
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  if (pid > 0) started_.push_back(pid);
  return pid;
}

// Runs a program to its end and returns its standard output, which may be empty, whatever its exit
// code. Blocks with no time limit.
std::optional<std::string> SessionStack::run_command(std::vector<std::string> argv, int* status) {
  int out[2];
  // Close-on-exec keeps the pipe's own descriptors out of the program. Only the copy that spawn
  // puts on descriptor 1 survives, so the read below ends when the program's output closes.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  pid_t pid = spawn("commands", std::move(argv), out[1]);
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, std::size_t(n));
  ::close(out[0]);
  int code = 0;
  ::waitpid(pid, &code, 0);
  // The child is already reaped and its id may be reused, so the destructor must not signal it.
  std::erase(started_, pid);
  // -1 stands for a program that did not exit normally, such as one ended by a signal.
  if (status) *status = WIFEXITED(code) ? WEXITSTATUS(code) : -1;
  return text;
}

bool SessionStack::start_bus() {
  auto daemon = on_path("dbus-daemon");
  if (!daemon) {
    unavailable_ = "no dbus-daemon on this machine";
    return false;
  }
  // A bus of this session alone: it listens in the runtime folder and activates nothing.
  std::ofstream(dir_ / "bus.conf") << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                      "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                      "<busconfig><type>session</type><listen>"
                                   << bus_address_
                                   << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                      "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                      "<allow own=\"*\"/></policy></busconfig>\n";
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return false;
  spawn("bus", {*daemon, "--nofork", "--config-file=" + (dir_ / "bus.conf").string(), "--print-address=1"}, ready[1]);
  ::close(ready[1]);
  // The printed address serves only as the sign that the daemon is listening; the connection below
  // uses bus_address_. If the daemon dies early, the pipe closes and the wait ends before the 10
  // seconds are up.
  auto address = read_line(ready[0], std::chrono::seconds(10));
  ::close(ready[0]);
  if (!address) {
    unavailable_ = "the private bus did not start";
    return false;
  }
  int r = sd_bus_new(&control_bus_);
  if (r >= 0) r = sd_bus_set_address(control_bus_, bus_address_.c_str());
  // Makes sd-bus introduce itself to the daemon, which a message bus requires before it routes any
  // calls.
  if (r >= 0) r = sd_bus_set_bus_client(control_bus_, 1);
  if (r >= 0) r = sd_bus_start(control_bus_);
  if (r < 0) {
    unavailable_ = fmt::format("cannot reach the private bus: {}", std::strerror(-r));
    return false;
  }
  return true;
}

bool SessionStack::start_pipewire() {
  auto pipewire = on_path("pipewire");
  auto wireplumber = on_path("wireplumber");
  auto cli = on_path("pw-cli");
  if (!pipewire || !wireplumber || !cli) {
    unavailable_ = "PipeWire, WirePlumber or pw-cli is not installed";
    return false;
  }
  spawn("pipewire", {*pipewire});
  // The socket appearing in the runtime folder is the sign that PipeWire is up, and WirePlumber is
  // started only after that.
  if (!wait_until([&] { return std::filesystem::exists(dir_ / "pipewire-0"); }, std::chrono::seconds(10))) {
    unavailable_ = "PipeWire did not start";
    return false;
  }
  spawn("wireplumber", {*wireplumber});
  // WirePlumber is up once it has made the "default" metadata object.
  bool up = wait_until(
      [&] {
        auto listing = run_command({*cli, "ls", "Metadata"}, nullptr);
        return listing && listing->find("\"default\"") != std::string::npos;
      },
      std::chrono::seconds(15));
  if (!up) unavailable_ = "WirePlumber did not start";
  return up;
}

bool SessionStack::start_portal() {
  if (!program_exists(kFrontendProgram)) {
    unavailable_ = "the xdg-desktop-portal frontend is not installed";
    return false;
  }
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return false;
  spawn("backend", {VENLOX_TESTBED_PORTAL_PROGRAM}, ready[1]);
  ::close(ready[1]);
  auto line = read_line(ready[0], std::chrono::seconds(10));
  ::close(ready[0]);
  // The backend must print exactly this as its first line. The frontend is started only
  // afterwards.
  if (!line || *line != "ready") {
    unavailable_ = "the stand-in ScreenCast backend did not start";
    return false;
  }
  spawn("frontend", {kFrontendProgram});
  bool owned = wait_until(
      [&] {
        sd_bus_message* reply = nullptr;
        // An int, not a bool: sd-bus stores a "b" value through an int pointer.
        int has = 0;
        int r = sd_bus_call_method(control_bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s",
                                   "org.freedesktop.portal.Desktop");
        if (r >= 0) sd_bus_message_read(reply, "b", &has);
        sd_bus_message_unref(reply);
        return has != 0;
      },
      std::chrono::seconds(15));
  if (!owned) unavailable_ = "the portal frontend did not take its bus name";
  return owned;
}

// `types` is a D-Bus signature that the variable arguments must match in number and width; null
// means no arguments. True only if the call was answered without an error.
bool SessionStack::call_control(const char* method, const char* types, ...) {
  if (!control_bus_) return false;
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(control_bus_, &call, kBackendName, "/org/freedesktop/portal/desktop",
                                         "org.venlox.testbed.PortalControl", method);
  if (r >= 0 && types) {
    va_list args;
    va_start(args, types);
    r = sd_bus_message_appendv(call, types, args);
    va_end(args);
  }
  sd_bus_message* reply = nullptr;
  // The timeout is in microseconds: 5 seconds.
  if (r >= 0) r = sd_bus_call(control_bus_, call, 5'000'000, nullptr, &reply);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  return r >= 0;
}

bool SessionStack::next_start(const std::string& outcome) { return call_control("NextStart", "s", outcome.c_str()); }

bool SessionStack::refuse_next_select() { return call_control("RefuseNextSelect", nullptr); }

bool SessionStack::next_source(std::uint32_t width, std::uint32_t height, bool rgbx_only, std::uint32_t chunk_offset) {
  return call_control("NextSource", "uubu", width, height, int(rgbx_only), chunk_offset);
}

bool SessionStack::resize(std::uint32_t width, std::uint32_t height) { return call_control("Resize", "uu", width, height); }

bool SessionStack::stall(bool stalled) { return call_control("Stall", "b", int(stalled)); }

std::string SessionStack::negotiated() {
  std::string text;
  query_control("Negotiated", [&text](sd_bus_message* reply) {
    const char* value = nullptr;
    // The string belongs to the reply, which query_control releases after this callback, so it is
    // copied here.
    if (sd_bus_message_read(reply, "s", &value) >= 0 && value) text = value;
  });
  return text;
}

// Gives 0 both when no session is live and when the query fails.
std::uint32_t SessionStack::live_sessions() {
  std::uint32_t live = 0;
  query_control("LiveSessions", [&live](sd_bus_message* reply) { sd_bus_message_read(reply, "u", &live); });
  return live;
}

bool SessionStack::wait_for_live_sessions(std::uint32_t count) {
  return wait_until([&] { return live_sessions() == count; }, std::chrono::seconds(10));
}

// Calls `read` only on a successful reply and before returning, so callers may capture locals by
// reference. The reply must not be kept.
void SessionStack::query_control(const char* method, const std::function<void(sd_bus_message*)>& read) {
  if (!control_bus_) return;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(control_bus_, kBackendName, "/org/freedesktop/portal/desktop",
                             "org.venlox.testbed.PortalControl", method, nullptr, &reply, "");
  if (r >= 0) read(reply);
  sd_bus_message_unref(reply);
}

// Holds the backend's standard error only, since its standard output is the pipe that start_portal
// reads. Empty when there is no log.
std::string SessionStack::backend_log() const {
  std::ifstream in(dir_ / "backend.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Doubled braces are literal ones for fmt. object.linger keeps the node alive after the
// short-lived pw-cli has exited. The wait then makes sure the node is listed before the caller
// uses it.
bool SessionStack::add_null_sink(const std::string& name, std::uint32_t rate) {
  auto cli = on_path("pw-cli");
  if (!cli) return false;
  int status = -1;
  run_command({*cli, "create-node", "adapter",
               fmt::format("{{ factory.name=support.null-audio-sink node.name={} media.class=Audio/Sink "
                           "object.linger=true audio.position=[FL,FR] audio.rate={} }}",
                           name, rate)},
              &status);
  if (status != 0) return false;
  return wait_until(
      [&] {
        auto listing = run_command({*cli, "ls", "Node"}, nullptr);
        return listing && listing->find(name) != std::string::npos;
      },
      std::chrono::seconds(10));
}

// Returns once the player is forked, not when the tone has ended. The player stays in started_, so
// the destructor stops one that is still running.
bool SessionStack::play_tone(double hz, std::uint32_t rate, int seconds) {
  auto player = on_path("pw-play");
  if (!player) return false;
  // The frequency is cut to a whole number, so 440.5 gives tone-440.wav, and a later tone with the
  // same whole number overwrites that file.
  auto file = dir_ / fmt::format("tone-{}.wav", int(hz));
  write_tone(file, hz, rate, seconds);
  return spawn("player", {*player, file.string()}) > 0;
}

}  // namespace venlox::testbed::portal
