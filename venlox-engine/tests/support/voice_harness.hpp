#pragma once
// What the voice tests share: a voice record whose environment a test controls, the
// diagnostics log in a scratch folder (the tests read back what was logged), a private
// PulseAudio server per suite with the private ALSA configuration beside it, and a socket that
// takes connections and never answers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alsa_test_config.hpp"
#include "pcmlink/device.hpp"
#include "pcmlink/stream.hpp"
#include "pulse_server.hpp"
#include "scratch_dir.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/engine/voice/devices/audio_host.hpp"
#include "venlox/engine/voice/devices/voice_audio.hpp"
#include "venlox/engine/voice/devices/voice_devices.hpp"
#include "condition_wait.hpp"

namespace venlox::engine::voice::testing {

namespace fs = std::filesystem;

inline constexpr auto kVoiceConditionLimit = std::chrono::seconds(30);

// The private server's devices under the ids voice gives them.
inline const std::string kNullSourceId = std::string("pulseaudio:") + venlox::testing::PulseServer::kNullSourceName;
inline const std::string kPipeSourceId = std::string("pulseaudio:") + venlox::testing::PulseServer::kPipeSourceName;
inline const std::string kSinkId = std::string("pulseaudio:") + venlox::testing::PulseServer::kSinkName;
inline const std::string kMonitorName = std::string(venlox::testing::PulseServer::kSinkName) + ".monitor";

inline bool eventually(const std::function<bool()>& condition) {
  return venlox::testing::wait_until(condition, kVoiceConditionLimit);
}

// Writes whole buffers into a FIFO the server reads.
inline bool write_fifo(const fs::path& fifo, const std::vector<std::int16_t>& samples) {
  int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const char* bytes = reinterpret_cast<const char*>(samples.data());
  std::size_t size = samples.size() * sizeof(std::int16_t), written = 0;
  while (written < size) {
    ssize_t n = ::write(fd, bytes + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return written == size;
}

// Keeps writing blocks of zeros into a FIFO until it goes: a pipe source starts delivering
// only once data flows, so a stream on it opens only while this runs.
class FifoSilence {
 public:
  FifoSilence(fs::path fifo, std::size_t samples_per_write)
      : writer_([fifo = std::move(fifo), samples_per_write](std::stop_token stop) {
          std::vector<std::int16_t> silence(samples_per_write, 0);
          while (!stop.stop_requested()) {
            write_fifo(fifo, silence);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}

 private:
  std::jthread writer_;
};

// The variables a voice record sees; a test may change them while no audio call runs.
class VoiceEnvironment {
 public:
  void set(const std::string& name, std::string value) {
    std::lock_guard guard(state_->mutex);
    state_->variables[name] = std::move(value);
  }
  void unset(const std::string& name) {
    std::lock_guard guard(state_->mutex);
    state_->variables.erase(name);
  }
  pcmlink::PulseEnvironment lookup() const {
    pcmlink::PulseEnvironment env;
    env.variable = [state = state_](const std::string& name) -> std::optional<std::string> {
      std::lock_guard guard(state->mutex);
      auto it = state->variables.find(name);
      if (it == state->variables.end()) return std::nullopt;
      return it->second;
    };
    env.account_home = [] { return std::optional<std::string>{}; };
    env.process_id = process_id_;
    return env;
  }
  // Named in the client's name on the server ("pcmlink-pulseaudio-<id>").
  void set_process_id(std::uint32_t id) { process_id_ = id; }

 private:
  struct State {
    std::mutex mutex;
    std::map<std::string, std::string> variables;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::uint32_t process_id_ = static_cast<std::uint32_t>(::getpid());
};

// The lines of a log text that carry `tag` ("[voice] ", "[sfx] "), from the tag on, in order.
inline std::vector<std::string> tagged_lines(const std::string& log, const std::string& tag) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto at = line.find(tag);
    if (at != std::string::npos) lines.push_back(line.substr(at));
  }
  return lines;
}
inline std::vector<std::string> voice_lines(const std::string& log) { return tagged_lines(log, "[voice] "); }

inline std::size_t count_lines_with(const std::vector<std::string>& lines, const std::string& part) {
  std::size_t n = 0;
  for (const auto& line : lines) n += line.find(part) != std::string::npos;
  return n;
}

// The lines begin, one for one, with the expected texts.
inline void expect_lines_begin_with(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  ASSERT_EQ(lines.size(), expected.size()) << ::testing::PrintToString(lines);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(lines[i].starts_with(expected[i])) << lines[i];
}

// A fresh voice record and a fresh log per test; no sound server unless the suite starts one.
class VoiceTest : public ::testing::Test {
 protected:
  // libpulse reads (and may write a cookie) under HOME: keep that in a scratch folder. Before
  // any thread of the suite's process exists.
  static void use_scratch_home(const std::string& suite) {
    fs::path home = venlox::testing::scratch_dir("voice-home", suite);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    // The sound library keeps its runtime files under XDG_RUNTIME_DIR, and without one makes a
    // folder of /tmp for each process that it never removes; a suite's own is removed with it.
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  }
  static void SetUpTestSuite() {
    const char* suite = ::testing::UnitTest::GetInstance()->current_test_suite()->name();
    use_scratch_home(suite);
    alsa_config_ = venlox::testing::AlsaTestConfig::install(suite, std::nullopt);
  }

  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    log_dir_ = venlox::testing::scratch_dir("voice-log", std::string(test->test_suite_name()) + "-" + test->name());
    ASSERT_TRUE(core::open_diagnostics_log(log_dir_));
    audio_ = std::make_shared<VoiceAudio>();
    audio_->environment = env_.lookup();
  }

  std::vector<std::string> logged() const {
    std::ifstream in(log_dir_ / "venlox.log", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return voice_lines(text.str());
  }

  VoiceAudio& audio() { return *audio_; }

  inline static venlox::testing::AlsaTestConfig alsa_config_;
  VoiceEnvironment env_;
  fs::path log_dir_;
  std::shared_ptr<VoiceAudio> audio_;
};

// The same with the suite's private PulseAudio server, named by the record's environment.
class VoiceServerTest : public VoiceTest {
 protected:
  static void SetUpTestSuite() {
    const char* suite = ::testing::UnitTest::GetInstance()->current_test_suite()->name();
    use_scratch_home(suite);
    if (!venlox::testing::PulseServer::installed()) return;
    auto started = venlox::testing::PulseServer::start(suite);
    if (!started) {
      start_error_ = started.error();
      return;
    }
    server_ = std::move(*started);
    alsa_config_ = venlox::testing::AlsaTestConfig::install(suite, server_->socket_path());
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(venlox::testing::PulseServer::installed())
        << "pulseaudio is not installed (scripts/install-deps.sh installs it)";
    ASSERT_TRUE(server_) << start_error_;
    for (const auto& [name, value] : server_->client_environment()) env_.set(name, value);
    VoiceTest::SetUp();
  }

  static venlox::testing::PulseServer& server() { return *server_; }

  inline static std::unique_ptr<venlox::testing::PulseServer> server_;
  inline static std::string start_error_;
};

// The same with server modules a test loads for itself, unloaded after the test.
class VoiceModulesTest : public VoiceServerTest {
 protected:
  void TearDown() override {
    for (auto module : modules_) EXPECT_TRUE(server().unload_module(module));
  }
  void load(const std::string& module, const std::string& args) {
    auto loaded = server().load_module(module, args);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    modules_.push_back(*loaded);
  }
  // A 48 kHz mono 16-bit pipe source of that name; its FIFO in the server's folder.
  fs::path load_pipe_source(const std::string& name) {
    fs::path fifo = server().folder() / (name + ".fifo");
    load("module-pipe-source", "source_name=" + name + " file=" + fifo.string() + " format=s16le rate=48000 channels=1");
    return fifo;
  }
  std::vector<std::uint32_t> modules_;
};

// Records a source of the server as float stereo at 48 kHz.
class SourceRecorder {
 public:
  bool start(VoiceAudio& audio, const std::string& source_name) {
    auto host = default_audio_host(audio);
    if (!host) return false;
    for (auto& device : list_direction_devices(**host, kDirectionInput)) {
      if (pcmlink::device_id(device) != source_name) continue;
      pcmlink::InputDataCallback<float> record = [this](std::span<const float> samples, const pcmlink::InputCallbackInfo&) {
        std::lock_guard guard(mutex_);
        recorded_.insert(recorded_.end(), samples.begin(), samples.end());
      };
      auto stream = pcmlink::build_input_stream<float>(
          device, pcmlink::StreamParams{pcmlink::BufferSizeRequest::fixed(480), 48000, 2}, record, [](pcmlink::AudioError) {});
      if (!stream || !pcmlink::stream_play(*stream)) return false;
      stream_.emplace(std::move(*stream));
      return true;
    }
    return false;
  }
  std::vector<float> recorded() {
    std::lock_guard guard(mutex_);
    return recorded_;
  }
  // Waits until `samples` values have been recorded, or `limit` has passed; true when they were.
  bool wait_for(std::size_t samples, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard guard(mutex_);
        if (recorded_.size() >= samples) return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void stop() { stream_.reset(); }
 private:
  std::mutex mutex_;
  std::vector<float> recorded_;
  std::optional<pcmlink::AudioStream> stream_;
};

// The same with a float stereo 48 kHz null sink "vtest_out" loaded, and a count of the streams
// playing into the server's sinks.
class VoiceSinkTest : public VoiceModulesTest {
 protected:
  void SetUp() override {
    VoiceModulesTest::SetUp();
    load("module-null-sink", "sink_name=vtest_out format=float32le rate=48000 channels=2");
  }
  long sink_inputs() {
    auto listed = server().pactl({"list", "short", "sink-inputs"});
    return listed ? std::count(listed->begin(), listed->end(), '\n') : -1;
  }
};

// The sink each playback stream of the server plays on, by the sink's name.
inline std::vector<std::string> sinks_of_streams(const venlox::testing::PulseServer& server) {
  std::map<std::string, std::string> sink_names;
  std::istringstream sinks(server.pactl({"list", "short", "sinks"}).value_or(""));
  for (std::string index, name, rest; sinks >> index >> name && std::getline(sinks, rest);) sink_names[index] = name;
  std::vector<std::string> out;
  std::istringstream inputs(server.pactl({"list", "short", "sink-inputs"}).value_or(""));
  for (std::string index, sink, rest; inputs >> index >> sink && std::getline(inputs, rest);) out.push_back(sink_names[sink]);
  return out;
}

// A socket that takes connections and never answers them.
class SilentVoiceSocket {
 public:
  explicit SilentVoiceSocket(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ok_ = path.native().size() < sizeof address.sun_path && fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 8) == 0;
  }
  ~SilentVoiceSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  const fs::path& path() const { return path_; }

  // Takes the waiting connection and waits until its client hangs up (a client that gives up
  // closes it); false when none came or it stayed open past the limit.
  bool client_left() const {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, 30000) != 1) return false;
    int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return false;
    bool left = false;
    auto deadline = std::chrono::steady_clock::now() + kVoiceConditionLimit;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd readable{peer, POLLIN, 0};
      if (::poll(&readable, 1, 1000) < 0) break;
      if (!(readable.revents & (POLLIN | POLLHUP))) continue;
      ssize_t got = ::read(peer, buffer, sizeof buffer);
      if (got <= 0) {
        left = true;
        break;
      }
    }
    ::close(peer);
    return left;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace venlox::engine::voice::testing
