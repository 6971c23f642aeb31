#pragma once
// Camera tests' common ground: a short temporary folder for the helper's socket, scripted
// camera helpers (python) that follow a plan of steps, and the camera events collected from
// the event sink.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "../../support/logged_state_fixture.hpp"
#include "venlox/engine/camera/camera_commands.hpp"

namespace venlox::engine::camera {

namespace fs = std::filesystem;

// Steps, one per JSON array: ["connect"], ["cameras", [{"id":..,"name":..}]], ["error", t],
// ["format", w, h], ["frame", w, h], ["audio_format"], ["oversize"], ["read"] (one message,
// recorded as "<tag> <payload>"), ["close"], ["stderr", text], ["hold_stderr", seconds],
// ["sleep", seconds], ["exit", code], ["mark", name] (a file of that name beside the
// program), ["wait_file", name] (waits for one, two minutes at most). The helper records its
// pid first and stays after the last step until it is killed.
inline const char* const kPlannedHelper = R"(#!/usr/bin/env python3
import json, os, socket, struct, sys, time
plan = json.load(open(sys.argv[0] + ".plan"))
record = open(sys.argv[0] + ".record", "a", buffering=1)
record.write("pid %d\n" % os.getpid())
record.write("args %s\n" % " ".join(sys.argv[1:]))
path = sys.argv[sys.argv.index("--socket") + 1]
def msg(tag, payload):
    return bytes([tag]) + struct.pack("<I", len(payload)) + payload
def exactly(n):
    data = b""
    while len(data) < n:
        got = s.recv(n - len(data))
        if not got:
            raise EOFError()
        data += got
    return data
s = None
for step in plan:
    kind = step[0]
    if kind == "connect":
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(path)
    elif kind == "cameras":
        s.sendall(msg(5, json.dumps({"cameras": step[1]}).encode()))
    elif kind == "error":
        s.sendall(msg(255, step[1].encode()))
    elif kind == "format":
        s.sendall(msg(1, struct.pack("<II", step[1], step[2])))
    elif kind == "frame":
        w, h = step[1], step[2]
        s.sendall(msg(2, struct.pack("<IIIq", w, h, w * 4, 0) + bytes(w * 4 * h)))
    elif kind == "audio_format":
        s.sendall(msg(7, struct.pack("<II", 48000, 2)))
    elif kind == "oversize":
        s.sendall(bytes([1]) + struct.pack("<I", 0xFFFFFFFF))
    elif kind == "read":
        try:
            head = exactly(5)
            body = exactly(struct.unpack("<I", head[1:])[0])
            record.write("%d %s\n" % (head[0], body.decode()))
        except (EOFError, OSError):
            record.write("eof\n")
    elif kind == "close":
        s.close()
    elif kind == "stderr":
        sys.stderr.write(step[1])
        sys.stderr.flush()
    elif kind == "hold_stderr":
        os.system("sleep %d >/dev/null &" % step[1])
    elif kind == "sleep":
        time.sleep(step[1])
    elif kind == "exit":
        sys.exit(step[1])
    elif kind == "mark":
        open(os.path.join(os.path.dirname(sys.argv[0]), step[1]), "w").close()
    elif kind == "wait_file":
        deadline = time.monotonic() + 120
        while not os.path.exists(os.path.join(os.path.dirname(sys.argv[0]), step[1])):
            if time.monotonic() > deadline:
                sys.exit(3)
            time.sleep(0.02)
time.sleep(60)
)";

class CameraTest : public testing::LoggedStateTest {
 protected:
  void SetUp() override {
    LoggedStateTest::SetUp();
    tmp_ = fs::path("/tmp") / ("vx-cam-" + std::to_string(::getpid()));
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    // Whatever a test left running goes with the state.
    run(camera_stop(state_, std::nullopt));
    run(camera_preview_stop(state_));
    if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    fs::remove_all(tmp_);
    LoggedStateTest::TearDown();
  }

  // A helper following `plan` (a JSON array of steps).
  fs::path helper(const std::string& name, const std::string& plan) {
    const fs::path path = dir_ / name;
    std::ofstream(path) << kPlannedHelper;
    fs::permissions(path, fs::perms::owner_all);
    std::ofstream(path.string() + ".plan") << plan;
    return path;
  }
  CameraHooks hooks(const fs::path& program, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    CameraHooks hooks;
    hooks.launch = [program, this](screenshare::HelperLaunch& launch) {
      ++launches_;
      launch.locate = [program]() -> std::expected<fs::path, std::string> { return program; };
    };
    hooks.answer_wait = wait;
    return hooks;
  }
  std::string record(const fs::path& program) {
    std::ifstream in(program.string() + ".record");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  pid_t helper_pid(const fs::path& program) {
    const std::string text = record(program);
    const auto at = text.find("pid ");
    return at == std::string::npos ? -1 : std::stoi(text.substr(at + 4));
  }
  static bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }
  // A process's command line, empty once it has ended: a read of a process ending under it fails
  // with ESRCH, which the stream library throws as an exception.
  static std::string command_line(const fs::path& proc_entry) {
    std::string line;
    const int fd = ::open((proc_entry / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return line;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        line.clear();
        break;
      }
      line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return line;
  }
  // How many processes run `program` (a reaped helper is gone from /proc, a zombie has no
  // command line).
  static int running(const fs::path& program) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      count += command_line(entry.path()).find(program.string() + '\0') != std::string::npos;
    }
    return count;
  }

  void collect_events() {
    auto sink = std::make_shared<const CameraEventSink>([this](const CameraEvent& event) {
      std::lock_guard guard(events_lock_);
      events_.push_back(camera_event_json(event).dump());
    });
    run(subscribe_camera_events(state_, std::move(sink)));
  }
  std::vector<std::string> events() {
    std::lock_guard guard(events_lock_);
    return events_;
  }
  // Waits (at most 10 s) until `count` events came.
  std::vector<std::string> events_after(std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (events().size() < count && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return events();
  }
  CameraState& camera() { return camera_slot(*state_)->state; }

  fs::path tmp_;
  std::optional<std::string> old_tmpdir_;
  int launches_ = 0;
  std::mutex events_lock_;
  std::vector<std::string> events_;
};

inline std::string error_event(const std::string& message) {
  return api::ordered_json{{"type", "local_error"}, {"message", message}}.dump();
}
inline const std::string kStopped = R"({"type":"local_stopped"})";
// The two cameras the scripted helpers list.
inline const char* const kTwoCameras =
    R"([{"id": "/dev/video0", "name": "Fake HD Camera"}, {"id": "/dev/video2", "name": "Fake USB Camera"}])";

}  // namespace venlox::engine::camera
