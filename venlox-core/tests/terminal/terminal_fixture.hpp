#pragma once
// A runtime, a data folder and a registry of terminals, with an output sink that records
// every message and notes when it is released (the end of a terminal's output).
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "condition_wait.hpp"
#include "scratch_dir.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/terminal/registry.hpp"
#include "venlox/core/terminal/switch.hpp"

namespace venlox::core::terminal::terminal_tests {

namespace asio = boost::asio;

// Everything a terminal's sink was handed, and whether the sink was released.
struct OutputLog {
  std::mutex mutex;
  std::vector<Chunk> messages;
  std::atomic<bool> ended{false};

  std::string text() {
    std::lock_guard guard(mutex);
    std::string out;
    for (const auto& m : messages) out.append(m.begin(), m.end());
    return out;
  }
  std::size_t total() {
    std::lock_guard guard(mutex);
    std::size_t n = 0;
    for (const auto& m : messages) n += m.size();
    return n;
  }
  std::vector<std::size_t> sizes() {
    std::lock_guard guard(mutex);
    std::vector<std::size_t> out;
    for (const auto& m : messages) out.push_back(m.size());
    return out;
  }
};

// Released with the last copy of the sink.
struct EndMark {
  explicit EndMark(std::shared_ptr<OutputLog> log) : log(std::move(log)) {}
  ~EndMark() { log->ended.store(true); }
  std::shared_ptr<OutputLog> log;
};

inline TerminalOutputSink recording_sink(const std::shared_ptr<OutputLog>& log) {
  auto mark = std::make_shared<EndMark>(log);
  return [mark](Chunk chunk) -> CoreResult<void> {
    std::lock_guard guard(mark->log->mutex);
    mark->log->messages.push_back(std::move(chunk));
    return {};
  };
}

// A file's whole text, or none.
inline std::optional<std::string> file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool process_exists(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

// The one-letter state of /proc/<pid>/stat ('S', 'Z', ...), or 0.
inline char process_state(pid_t pid) {
  auto stat = file_text("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  const auto close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() ? 0 : (*stat)[close + 2];
}

// The fields of /proc/<pid>/stat after the command name (field 3 onwards).
inline std::vector<std::string> stat_fields(pid_t pid) {
  std::vector<std::string> out;
  auto stat = file_text("/proc/" + std::to_string(pid) + "/stat");
  // A process that ends while it is read leaves an empty or cut text: no fields then.
  const auto name_end = stat ? stat->rfind(')') : std::string::npos;
  if (name_end == std::string::npos || name_end + 2 > stat->size()) return out;
  std::istringstream rest(stat->substr(name_end + 2));
  for (std::string field; rest >> field;) out.push_back(field);
  return out;
}

// Names of this process's threads.
inline std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    if (auto comm = file_text(entry.path() / "comm")) {
      while (!comm->empty() && comm->back() == '\n') comm->pop_back();
      out.push_back(*comm);
    }
  }
  return out;
}

inline bool has_thread(const std::string& name) {
  for (const auto& n : thread_names())
    if (n == name) return true;
  return false;
}

// Sets or clears an environment variable for the rest of the suite's process.
inline void set_variable(const char* name, const std::optional<std::string>& value) {
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

class TerminalFixture : public ::testing::Test {
 protected:
  TerminalFixture()
      : dir_(venlox::testing::scratch_dir("terminal", ::testing::UnitTest::GetInstance()->current_test_info()->name())),
        paths_(dir_, true) {
    set_variable("SHELL", "/bin/sh");
    // The shell's profile is the test's: nothing of the user's own start-up files runs.
    set_variable("HOME", dir_.string());
    std::filesystem::create_directories(dir_);
  }
  ~TerminalFixture() override { registry_.reset(); }

  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(runtime_.executor(), std::move(task), asio::use_future).get();
  }

  void enable() { ASSERT_TRUE(set_terminal_enabled(paths_, true)); }

  CoreResult<std::string> open(const std::shared_ptr<OutputLog>& log, std::uint16_t rows = 24, std::uint16_t cols = 80) {
    return run(terminal_open(*registry_, paths_, rows, cols, recording_sink(log)));
  }
  CoreResult<void> write(const std::string& id, std::string_view text) {
    return run(terminal_write(*registry_, runtime_.blocking_pool(), id, std::vector<std::uint8_t>(text.begin(), text.end())));
  }
  void close(const std::string& id) { run(terminal_close(*registry_, id)); }
  void ack(const std::string& id, std::uint64_t bytes) { run(terminal_ack(*registry_, id, bytes)); }

  // The registered session (the test reads it only while it knows nothing closes it).
  TerminalSession* session(const std::string& id) {
    auto it = registry_->sessions.find(id);
    return it == registry_->sessions.end() ? nullptr : it->second.get();
  }
  pid_t shell_pid(const std::string& id) {
    auto* s = session(id);
    return s != nullptr ? s->child : -1;
  }

  // A terminal opened with the switch on: its id, shell, flow and output queue (an empty id
  // when it did not open).
  struct Started {
    std::string id;
    pid_t pid = -1;
    std::shared_ptr<TerminalFlow> flow;
    std::shared_ptr<OutputQueue> output;
  };
  Started start(const std::shared_ptr<OutputLog>& log) {
    if (!set_terminal_enabled(paths_, true)) ADD_FAILURE() << "the switch cannot be set";
    auto id = open(log);
    if (!id) {
      ADD_FAILURE() << core_error_to_string(id.error());
      return {};
    }
    auto* s = session(*id);
    return {*id, s->child, s->flow, s->output};
  }
  // Starts a terminal whose shell floods it, and waits until the aggregator has paused.
  Started start_paused_flood(const std::shared_ptr<OutputLog>& log, const std::string& command) {
    Started t = start(log);
    if (t.id.empty()) return t;
    if (!write(t.id, command + "\n")) ADD_FAILURE() << "the command was not written";
    if (!venlox::testing::wait_until([&] { return t.flow->paused.load(); })) ADD_FAILURE() << "the output never paused";
    return t;
  }

  static bool output_has(const std::shared_ptr<OutputLog>& log, const std::string& needle) {
    return venlox::testing::wait_until([&] { return log->text().find(needle) != std::string::npos; });
  }

  Runtime runtime_{2, 2};
  std::filesystem::path dir_;
  DataPaths paths_;
  std::shared_ptr<TerminalRegistry> registry_ = std::make_shared<TerminalRegistry>(runtime_.executor());
};

}  // namespace venlox::core::terminal::terminal_tests
