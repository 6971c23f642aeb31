// The Telegram reader over a large forum export: 100,000 messages in five topics (bodies with
// entities, replies, reactions, photos), written to a temporary folder; each run reads it in
// a child process, which reports the time of the load (what the import commands await on the
// blocking pool) and whose peak resident memory the parent takes from getrusage.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "venlox/import/export_loading.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr int kMessages = 100000;
constexpr int kTopics = 5;

ordered_json bench_message(int id) {
  ordered_json m = ordered_json::object();
  m["id"] = id;
  m["type"] = "message";
  m["date"] = "2023-11-14T22:13:20";
  m["date_unixtime"] = std::to_string(1700000000 + id);
  m["from"] = fmt::format("Person {}", id % 300);
  m["from_id"] = fmt::format("user{}", id % 300);
  if (id % 3 == 0) m["reply_to_message_id"] = id - 1;
  m["reply_to_top_message_id"] = 1 + (id % kTopics);
  ordered_json entities = ordered_json::array();
  entities.push_back({{"type", "plain"}, {"text", "a message of an ordinary length with "}});
  entities.push_back({{"type", "bold"}, {"text", "some bold words"}});
  entities.push_back({{"type", "plain"}, {"text", ", a "}});
  entities.push_back({{"type", "text_link"}, {"text", "link"}, {"href", "https://example.com/a_b"}});
  entities.push_back({{"type", "plain"}, {"text", " and snake_case names *here*"}});
  m["text"] = entities;
  m["text_entities"] = entities;
  if (id % 10 == 0) {
    m["photo"] = fmt::format("photos/photo_{}@14-11-2023_22-13-20.jpg", id);
    m["photo_file_size"] = 40000 + id;
    m["width"] = 1280;
    m["height"] = 720;
  }
  if (id % 4 == 0) {
    m["reactions"] = ordered_json::array({{{"type", "emoji"}, {"count", 3}, {"emoji", "👍"}},
                                          {{"type", "custom_emoji"}, {"count", 1}, {"document_id", 5000 + id % 7}}});
  }
  return m;
}

void write_bench_export(const fs::path& folder) {
  fs::create_directories(folder);
  std::ofstream out(folder / "result.json", std::ios::binary | std::ios::trunc);
  out << R"({"name":"Bench Forum","type":"private_supergroup","id":1001234567890,"messages":[)";
  for (int t = 1; t <= kTopics; ++t) {
    out << fmt::format(R"({{"id":{},"type":"service","date_unixtime":"1699999000","actor":"Ann","actor_id":"user1",)"
                       R"("action":"topic_created","title":"Topic {}","text":"","text_entities":[]}},)",
                       t, t);
  }
  for (int i = kTopics + 1; i <= kMessages + kTopics; ++i) {
    out << bench_message(i).dump();
    if (i < kMessages + kTopics) out << ',';
  }
  out << "]}";
}

}  // namespace

int main() {
  const fs::path folder = fs::temp_directory_path() / fmt::format("venlox-import-read-bench-{}", ::getpid());
  write_bench_export(folder);
  const auto bytes = fs::file_size(folder / "result.json");
  double best = 1e9;
  double best_cpu = 1e9;
  double cpu_before = 0;
  for (int run = 0; run < 3; ++run) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return 1;
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe_fds[0]);
      const auto start = std::chrono::steady_clock::now();
      const auto loaded = venlox::import::load_export(folder, venlox::import::ImportSource::telegram);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::size_t messages = 0;
      if (loaded) {
        for (const auto& c : loaded->channels) messages += c.messages.size();
      }
      const std::string report = fmt::format("{} {}", loaded ? messages : 0, seconds);
      if (::write(pipe_fds[1], report.data(), report.size()) < 0) ::_exit(2);
      ::_exit(loaded ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    char buffer[128] = {};
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer - 1);
    ::close(pipe_fds[0]);
    std::size_t messages = 0;
    double seconds = 0;
    if (n <= 0 || std::sscanf(buffer, "%zu %lf", &messages, &seconds) != 2 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "the read failed\n");
      fs::remove_all(folder);
      return 1;
    }
    // The child's processor time as well: on a busy machine the wall time says little.
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    const double cpu = static_cast<double>(children.ru_utime.tv_sec + children.ru_stime.tv_sec) +
                       static_cast<double>(children.ru_utime.tv_usec + children.ru_stime.tv_usec) / 1e6;
    best = std::min(best, seconds);
    best_cpu = std::min(best_cpu, cpu - cpu_before);
    fmt::print("run {}: {} messages read in {:.3f} s ({:.3f} s of processor time in the child)\n", run + 1, messages, seconds,
               cpu - cpu_before);
    cpu_before = cpu;
  }
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  fmt::print("telegram forum export: {:.1f} MB, {} messages; best read {:.3f} s ({:.3f} s of processor time); peak resident "
             "{:.1f} MB (goal: < 2 s, < 300 MB)\n",
             static_cast<double>(bytes) / 1e6, kMessages + kTopics, best, best_cpu, static_cast<double>(usage.ru_maxrss) / 1024.0);
  fs::remove_all(folder);
  return 0;
}
